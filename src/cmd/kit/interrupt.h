// Ctrl-C during a wait: the first SIGINT is noted (the wait ends and says how to resume), a
// second one ends the program as SIGINT always does.
#pragma once

namespace cmd {

// Installs the handler for its lifetime and restores the previous one after. A SIGINT the
// caller chose to ignore (a background job of a script) stays ignored. One guard at a time.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Whether a SIGINT came since the guard was made.
  bool Interrupted() const;

 private:
  bool installed_ = false;
};

}  // namespace cmd
