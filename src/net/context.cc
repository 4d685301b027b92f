/*
 * Keeps each derived context as a shared state that points to its parent's, so cancelling one ends
 * its descendants but not its ancestors. Deadlines go the other way: the earliest is copied down
 * when a context is derived, and cancellation is looked up through the chain on each check.
 * Nothing is pushed to a waiting thread, so waiters have to poll.
 */
#include "net/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/error.h"

namespace net {

struct Context::State {
  // Owning, so ancestors' states outlive their own Context objects.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest of this and every ancestor
  // Atomic, as one thread may cancel while another checks.
  std::atomic<bool> canceled{false};
};

Context Context::Background() { return Context(); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

const orbelin::Error& ErrCanceled() {
  static const orbelin::Error err = orbelin::Error::Sentinel("context canceled");
  return err;
}

const orbelin::Error& ErrDeadlineExceeded() {
  static const orbelin::Error err = orbelin::Error::Sentinel("context deadline exceeded");
  return err;
}

const orbelin::Error& ErrInDoubt() {
  static const orbelin::Error err =
      orbelin::Error::Sentinel("the request may have reached the server");
  return err;
}

// Cancellation anywhere up the chain is reported ahead of a passed deadline. Only this state's
// deadline needs a look, since it already includes the ancestors'.
const orbelin::Error* Context::Done() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled) return &ErrCanceled();
  }
  if (state_ && state_->deadline && Clock::now() >= *state_->deadline) {
    return &ErrDeadlineExceeded();
  }
  return nullptr;
}

std::string Context::Err() const {
  const orbelin::Error* done = Done();
  return done == nullptr ? "" : done->what();
}

void Context::ThrowIfDone() const {
  if (const orbelin::Error* done = Done()) throw *done;
}

// Replaces the metadata as a whole; nothing is merged.
Context Context::WithMetadata(Metadata md) const {
  Context c = *this;
  c.metadata_ = std::move(md);
  return c;
}

CancelFunc::CancelFunc(CancelFunc&& other) noexcept : state_(std::move(other.state_)) {}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  // The context held so far is cancelled before its state is replaced. Without the self-check, a
  // self-move would cancel it.
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() {
  if (state_) state_->canceled = true;
}

// With a parent ending in 5 seconds, asking for 10 gives 5; asking for 2 gives 2.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->deadline = deadline;
  if (parent.state_ && parent.state_->deadline && *parent.state_->deadline < deadline) {
    state->deadline = parent.state_->deadline;
  }
  Context c = parent;
  c.state_ = state;
  // The caller must keep the CancelFunc: dropping it cancels the new context at once.
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  if (parent.state_) state->deadline = parent.state_->deadline;
  Context c = parent;
  c.state_ = state;
  return {c, CancelFunc(state)};
}

bool SleepUntil(const Context& ctx, Clock::time_point t) {
  using namespace std::chrono_literals;
  // Cancellation has no wake-up of its own, so wake now and then to look at it.
  for (;;) {
    if (!ctx.Err().empty()) return false;
    const auto now = Clock::now();
    if (now >= t) return true;
    auto until = std::min(t, now + 50ms);
    // Wakes at the deadline if that comes before the next 50 ms look.
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    std::this_thread::sleep_until(until);
  }
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace net
