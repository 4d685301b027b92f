// net::Context: a deadline, a cancellation shared with derived contexts, and the outgoing gRPC
// metadata of a call. Copies share the same cancellation state; contexts are cheap to pass.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace net {

using Clock = std::chrono::system_clock;

// The errors of an ended context, as sentinels: test with orbelin::Is(err, ErrCanceled()).
const orbelin::Error& ErrCanceled();          // "context canceled"
const orbelin::Error& ErrDeadlineExceeded();  // "context deadline exceeded"
// A write that failed after it was sent (a connection cut, no answer in time): the server may
// have acted on it, so repeating it may act twice.
const orbelin::Error& ErrInDoubt();
using Metadata = std::map<std::string, std::string>;  // lower-case keys, one value each

class Context {
 public:
  // An empty context: no deadline, never canceled, no metadata.
  static Context Background();

  std::optional<Clock::time_point> Deadline() const;
  // Empty while the context is live; "context deadline exceeded" or "context canceled" after.
  std::string Err() const;
  // nullptr while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  const orbelin::Error* Done() const;
  // Throws the sentinel Done() gives when the context has ended.
  void ThrowIfDone() const;

  const Metadata& OutgoingMetadata() const { return metadata_; }
  // A context with the same deadline and cancellation whose outgoing metadata is md.
  Context WithMetadata(Metadata md) const;

 private:
  struct State;
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);

  std::shared_ptr<State> state_;
  Metadata metadata_;
};

// Cancels its context when called or destroyed, whichever comes first; so "cancel on every
// path out" holds by scope. Movable, not copyable; calling it twice is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&& other) noexcept;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()();

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Blocks until t or until ctx ends, whichever comes first; false when ctx ended first.
bool SleepUntil(const Context& ctx, Clock::time_point t);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace net
