// A stack's lock, built from the service's own resources: the service has no lock call and no
// conditional write, so a lock is an SSH key (made by the service, its private half dropped)
// named and tagged for the stack, which lists show as soon as it is made. The holder is the
// contender with the oldest ticket (the creation time of its first lock key, ties to the lower
// id) among the locks renewed within the lease; a holder renews by making a new key that
// carries its ticket and deleting the old one. docs/stacks.md writes down what this guarantees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kit/app.h"
#include "orbelin/v1/network.pb.h"

namespace cmd {

// The tags a lock key carries: the stack it locks, who holds it (user, host, process,
// command, since) and its ticket ("<created_at>/<id>" of the holder's first key; absent on
// that first key).
inline constexpr const char* kLockTag = "orbelin-stack-lock";
inline constexpr const char* kLockHolderTag = "orbelin-stack-lock-holder";
inline constexpr const char* kLockTicketTag = "orbelin-stack-lock-ticket";
// A lock not renewed for this long is taken to be left by a process that ended.
inline constexpr std::chrono::minutes kLockLease{10};

// Who holds a stack's lock, as a person reads it: "root@build-7 pid 4242: orbelin stack apply
// since 2027-01-02T07:12:00Z (lock key-5)".
struct LockHeld {
  std::string id, holder;
};

// The live lock of stack in the app c acts in, if any.
std::optional<LockHeld> heldLock(const ClientCall& c, const std::string& stack);

// Deletes every lock key of stack, live or not; how many.
int removeLocks(const ClientCall& c, const std::string& stack);

// Holds the lock of a stack while it lives: taken in the constructor (waiting up to timeout
// for a holder to finish, a line at a terminal saying who holds it; 0 fails at once), renewed
// in the background, released (its keys deleted) when it goes, whatever ended the command.
// Throws naming the holder when the lock is not had in time.
class StackLock {
 public:
  StackLock(App& app, const ClientCall& c, const std::string& stack,
            std::chrono::milliseconds timeout, const std::string& command);
  ~StackLock();
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

 private:
  void Renew();
  // A new lock key of this holder; ticket: the first key's, "" for a first key.
  orbelin::v1::SshKey MakeKey(const ClientCall& call, const std::string& ticket) const;

  std::shared_ptr<orbelinsdk::Client> client_;
  net::Metadata md_;  // the token and app of the command's calls
  std::string stack_, holder_, ticket_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool done_ = false;
  std::string key_;  // the lock key now held
  std::thread renewer_;
};

}  // namespace cmd
