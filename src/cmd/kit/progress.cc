/*
 * Runs a ticker thread beside a wait. Under one mutex it polls for an interrupt, cancels the
 * wait's context and redraws the status line. Show and Print take the same mutex, and Stop ends
 * the thread before it erases the line.
 */
#include "cmd/kit/progress.h"

#include <fmt/format.h>

#include "cmd/kit/app.h"
#include "cmd/kit/operation_life.h"
#include "cmd/kit/output.h"
#include "orbelin/v1/common.pb.h"
#include "text/controls.h"
#include "text/strconv.h"

namespace cmd {

using namespace std::chrono_literals;

WaitWatch::WaitWatch(App& app, const net::Context& ctx, std::string resume)
    : app_(app), resume_(std::move(resume)), line_(*app.err, StatusLine::TerminalColumns) {
  auto [watched, cancel] = net::WithCancel(ctx);
  ctx_ = watched;
  cancel_ = std::move(cancel);
  ticker_ = std::thread([this] { Loop(); });
}

WaitWatch::~WaitWatch() { Stop(); }

void WaitWatch::Show(std::string status) {
  std::lock_guard lock(mu_);
  line_.Show(status);
}

void WaitWatch::Print(std::ostream& out, const std::string& text) {
  std::lock_guard lock(mu_);
  line_.Print(out, text);
}

void WaitWatch::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (interrupt_.Interrupted()) cancel_();
    if (app_.progress) line_.Draw(std::chrono::steady_clock::now() - start_);
    wake_.wait_for(lock, 100ms);
  }
}

void WaitWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, since Loop needs it to see stopping_ and leave. After the join
  // no Draw can bring the erased line back.
  ticker_.join();
  line_.Erase();
}

}  // namespace cmd
