// What a wait looks like to the person running it: a live status line on a terminal, and a way
// back in when they press Ctrl-C.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "cmd/kit/interrupt.h"
#include "cmd/kit/status_line.h"
#include "net/context.h"

namespace orbelin::v1 {
class Operation;
}

namespace cmd {

// The command context (cmd/app.h), only declared: app.cc includes this header, and the two
// do not include each other.
class App;

// One wait: a ticker thread that, ten times a second, turns a SIGINT (InterruptGuard) into the
// end of the wait's context and, on a terminal (App::progress), redraws the status line on
// standard error (StatusLine), erased when the wait ends. An interrupted wait prints the resume
// line on standard error and the command exits with 130; what was waited for goes on on the
// server.
class WaitWatch {
 public:
  // resume: the line that says how to pick the wait up again.
  WaitWatch(App& app, const net::Context& ctx, std::string resume);
  ~WaitWatch();
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // Runs wait(ctx) on a context that also ends on SIGINT, and erases the line however it ends.
  // An interrupted wait throws orbelin::ExitStatus(130, resume) in place of its own error.
  template <typename Wait>
  auto Run(Wait wait) {
    try {
      auto result = wait(static_cast<const net::Context&>(ctx_));
      Stop();
      return result;
    } catch (...) {
      Stop();
      if (interrupt_.Interrupted()) throw orbelin::ExitStatus(130, resume_);
      throw;
    }
  }

  // What the line shows before the elapsed time, e.g. "op-1 OPERATION_STATE_RUNNING 33%".
  void Show(std::string status);
  // Writes text to out while the wait runs: the status line is erased first, so the text takes
  // its place and the line is drawn again below it. Everything a command prints during a wait
  // goes through here, or the line's erasure at the end would wipe what was printed after it.
  void Print(std::ostream& out, const std::string& text);

 private:
  void Loop();
  void Stop();

  App& app_;
  net::Context ctx_;
  net::CancelFunc cancel_;
  std::string resume_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  InterruptGuard interrupt_;
  std::mutex mu_;  // guards line_ and stopping_
  std::condition_variable wake_;
  StatusLine line_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace cmd
