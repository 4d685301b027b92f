#include "cmd/stack_lock.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "stack/plan.h"
#include "text/controls.h"
#include "text/timefmt.h"

namespace cmd {
namespace {

using google::protobuf::util::TimeUtil;
using orbelin::v1::NetworkService;
using orbelin::v1::SshKey;

// How often a held lock is renewed, and how often a waiter looks again.
constexpr auto kRenewEvery = std::chrono::minutes(3);
constexpr auto kPollEvery = std::chrono::milliseconds(500);

std::string LockName(const std::string& stack) { return "orbelin-stack-lock-" + stack; }

// A ticket orders contenders: the creation time of the first lock key, then its id (shorter
// ids first, so that key-9 comes before key-10).
struct Ticket {
  int64_t seconds = 0;
  int32_t nanos = 0;
  std::string id;
  bool operator<(const Ticket& o) const {
    return stack::CreationOrder(seconds, nanos, id) <
           stack::CreationOrder(o.seconds, o.nanos, o.id);
  }
  std::string Text() const { return fmt::format("{}.{:09d}/{}", seconds, nanos, id); }
};

Ticket OwnTicket(const SshKey& k) {
  return {k.created_at().seconds(), k.created_at().nanos(), k.id()};
}

Ticket TicketOf(const SshKey& k) {
  const auto t = k.tags().find(kLockTicketTag);
  if (t == k.tags().end()) return OwnTicket(k);
  Ticket out;
  const std::string& v = t->second;
  const size_t dot = v.find('.'), slash = v.find('/');
  if (dot == std::string::npos || slash == std::string::npos || slash < dot) return OwnTicket(k);
  try {
    out.seconds = std::stoll(v.substr(0, dot));
    out.nanos = std::stoi(v.substr(dot + 1, slash - dot - 1));
  } catch (const std::exception&) {
    return OwnTicket(k);
  }
  out.id = v.substr(slash + 1);
  return out;
}

std::vector<SshKey> LockKeys(const ClientCall& c, const std::string& stack) {
  std::vector<SshKey> out;
  const auto listed = c.call(&NetworkService::Stub::ListSshKeys, orbelin::v1::ListSshKeysRequest());
  for (const SshKey& k : listed.keys()) {
    const auto tag = k.tags().find(kLockTag);
    if (tag != k.tags().end() && tag->second == stack) out.push_back(k);
  }
  return out;
}

// The key whose ticket is oldest among those renewed within the lease of now (the service's
// clock, read off a key just made, or the newest key seen).
const SshKey* Holder(const std::vector<SshKey>& keys, const google::protobuf::Timestamp& now) {
  const SshKey* best = nullptr;
  for (const SshKey& k : keys) {
    if (now - k.created_at() >
        TimeUtil::SecondsToDuration(std::chrono::seconds(kLockLease).count())) {
      continue;  // left by a process that ended
    }
    if (best == nullptr || TicketOf(k) < TicketOf(*best)) best = &k;
  }
  return best;
}

google::protobuf::Timestamp Newest(const std::vector<SshKey>& keys) {
  google::protobuf::Timestamp t;
  for (const SshKey& k : keys) {
    if (t < k.created_at()) t = k.created_at();
  }
  return t;
}

LockHeld HeldBy(const SshKey& k) {
  const auto who = k.tags().find(kLockHolderTag);
  return {k.id(), text::EscapeControls(text::EscapeLineBreaks(
                      who == k.tags().end() ? std::string("someone") : who->second))};
}

std::string Describe(const std::string& stack, const LockHeld& held) {
  return fmt::format("stack {} is locked by {} (lock {})", stack, held.holder, held.id);
}

void DeleteKey(const ClientCall& c, const std::string& id) {
  orbelin::v1::DeleteSshKeyRequest r;
  r.set_id(id);
  c.call(&NetworkService::Stub::DeleteSshKey, r);
}

// c on a context of its own with a deadline of its own, for the lock's calls: they go on while
// the command waits and runs, and releasing the lock must work after the command's context has
// ended (an interrupt, its deadline).
struct Detached {
  net::CancelFunc cancel;
  ClientCall call;
};
Detached Detach(const std::shared_ptr<orbelinsdk::Client>& client, const net::Metadata& md) {
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), std::chrono::seconds(30));
  Detached d{std::move(cancel), {}};
  d.call.client = client;
  d.call.ctx = ctx.WithMetadata(md);
  return d;
}

std::string Whoami(const std::string& command) {
  std::string user = orbelin::Getenv("USER");
  if (user.empty()) user = std::to_string(geteuid());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return fmt::format("{}@{} pid {}: {} since {}", user, host, getpid(), command,
                     text::FormatRFC3339(std::chrono::system_clock::now()));
}

}  // namespace

std::optional<LockHeld> heldLock(const ClientCall& c, const std::string& stack) {
  const std::vector<SshKey> keys = LockKeys(c, stack);
  const SshKey* holder = Holder(keys, Newest(keys));
  if (holder == nullptr) return std::nullopt;
  return HeldBy(*holder);
}

int removeLocks(const ClientCall& c, const std::string& stack) {
  int n = 0;
  for (const SshKey& k : LockKeys(c, stack)) {
    DeleteKey(c, k.id());
    ++n;
  }
  return n;
}

StackLock::StackLock(App& app, const ClientCall& c, const std::string& stack,
                     std::chrono::milliseconds timeout, const std::string& command)
    : client_(c.client), md_(c.ctx.OutgoingMetadata()), stack_(stack), holder_(Whoami(command)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool said = false;
  // The holder key last held against the service's clock, and when.
  std::string probed;
  std::chrono::steady_clock::time_point probed_at;
  for (;;) {
    const Detached step = Detach(client_, md_);
    const ClientCall& call = step.call;  // each round on a fresh deadline
    // Looked at first, so that a waiter makes no key while another holds the lock.
    std::vector<SshKey> keys = LockKeys(call, stack_);
    const SshKey* other = Holder(keys, Newest(keys));
    // Whether a holder is live only the service's clock says, read off a key made now: for each
    // holder key seen, and again a lease later (a holder that stopped renewing keeps its key).
    const auto now = std::chrono::steady_clock::now();
    if (other == nullptr || other->id() != probed || now - probed_at >= kLockLease) {
      const SshKey mine = MakeKey(call, "");
      keys = LockKeys(call, stack_);
      if (std::none_of(keys.begin(), keys.end(),
                       [&](const SshKey& k) { return k.id() == mine.id(); })) {
        keys.push_back(mine);
      }
      other = Holder(keys, mine.created_at());
      if (other != nullptr && other->id() == mine.id()) {
        key_ = mine.id();
        ticket_ = OwnTicket(mine).Text();
        break;
      }
      // An older contender: it goes first, and this one waits with no key of its own.
      DeleteKey(call, mine.id());
      if (other == nullptr) continue;
      probed = other->id();
      probed_at = now;
    }
    const LockHeld held = HeldBy(*other);
    if (std::chrono::steady_clock::now() >= until) {
      throw orbelin::Error(
          fmt::format("{}; it is released when that command ends, or with orbelin stack unlock {}",
                      Describe(stack_, held), stack_));
    }
    if (!said && app.progress) {
      *app.err << fmt::format("waiting for the lock: {}\n", Describe(stack_, held));
      said = true;
    }
    for (auto slept = std::chrono::milliseconds(0); slept < kPollEvery;
         slept += std::chrono::milliseconds(50)) {
      if (const orbelin::Error* done = c.ctx.Done()) throw *done;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  renewer_ = std::thread([this] { Renew(); });
}

SshKey StackLock::MakeKey(const ClientCall& call, const std::string& ticket) const {
  orbelin::v1::CreateSshKeyRequest r;
  r.set_name(LockName(stack_));
  (*r.mutable_tags())[kLockTag] = stack_;
  (*r.mutable_tags())[kLockHolderTag] = holder_;
  if (!ticket.empty()) (*r.mutable_tags())[kLockTicketTag] = ticket;
  // The private half is never used: the key exists to be listed.
  return call.call(&NetworkService::Stub::CreateSshKey, r).key();
}

void StackLock::Renew() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_.wait_for(lock, kRenewEvery, [this] { return done_; })) {
    const std::string old = key_;
    lock.unlock();
    try {
      const Detached step = Detach(client_, md_);
      const std::string fresh = MakeKey(step.call, ticket_).id();
      DeleteKey(step.call, old);
      lock.lock();
      key_ = fresh;
    } catch (const std::exception&) {
      // The next round tries again; the lease outlasts a few missed renewals.
      lock.lock();
    }
  }
}

StackLock::~StackLock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  stop_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  try {
    Detached d = Detach(client_, md_);
    DeleteKey(d.call, key_);
  } catch (const std::exception&) {
    // Left behind, it expires after the lease; orbelin stack unlock removes it at once.
  }
}

}  // namespace cmd
