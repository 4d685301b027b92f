#include "cmd/progress.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cmd/output.h"
#include "orbelin/v1/common.pb.h"
#include "text/controls.h"
#include "text/strconv.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;

// Set by the handler; the ticker turns it into the end of the wait's context. One wait runs at
// a time, so one flag will do.
std::atomic<bool> g_interrupted{false};
struct sigaction g_previous;

// The first SIGINT ends the wait gracefully; a second one, while a poll still hangs, ends the
// program as SIGINT always did.
void onInterrupt(int) {
  if (g_interrupted.exchange(true)) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

// Saves and restores the cursor (DECSC/DECRC), so the line can follow "waiting" on the same row
// and leave it as it was. Clearing to the end of the screen, not of the row, also removes what
// a narrower terminal wrapped of the line; nothing is ever printed below it (Print erases it
// first).
constexpr const char* kSave = "\0337";
constexpr const char* kBackAndClear = "\0338\033[J";

size_t terminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// At most width bytes, never cutting a UTF-8 sequence.
std::string fit(std::string line, size_t width) {
  if (line.size() <= width) return line;
  size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  return line;
}

}  // namespace

WaitWatch::WaitWatch(App& app, const net::Context& ctx, std::string resume)
    : app_(app), resume_(std::move(resume)) {
  auto [watched, cancel] = net::WithCancel(ctx);
  ctx_ = watched;
  cancel_ = std::move(cancel);
  g_interrupted.store(false);
  // A SIGINT the caller chose to ignore (a background job of a script) stays ignored.
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler != SIG_IGN) {
    struct sigaction on {};
    on.sa_handler = onInterrupt;
    sigemptyset(&on.sa_mask);
    handler_ = sigaction(SIGINT, &on, &g_previous) == 0;
  }
  ticker_ = std::thread([this] { Loop(); });
}

WaitWatch::~WaitWatch() { Stop(); }

void WaitWatch::Show(std::string status) {
  std::lock_guard lock(mu_);
  status_ = text::EscapeControls(status);
}

bool WaitWatch::Interrupted() const { return g_interrupted.load(); }

void WaitWatch::Print(std::ostream& out, const std::string& text) {
  std::lock_guard lock(mu_);
  if (drawn_) {
    *app_.err << kBackAndClear << std::flush;
    drawn_ = false;
  }
  out << text << std::flush;
}

void WaitWatch::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (g_interrupted.load()) cancel_();
    if (app_.progress) Draw();
    wake_.wait_for(lock, 100ms);
  }
}

// Called with mu_ held.
void WaitWatch::Draw() {
  if (status_.empty()) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  // The line sits after whatever is on the row ("waiting") and must not wrap, or redrawing
  // it in place would scroll the screen; the width is read anew, as the terminal may have been
  // resized since the last draw.
  const size_t columns = terminalWidth();
  width_ = columns > 20 ? columns - 10 : 10;
  std::string line = fit(fmt::format(" {} {}", status_, text::FormatDuration(elapsed)), width_);
  *app_.err << (drawn_ ? kBackAndClear : kSave) << line << std::flush;
  drawn_ = true;
}

void WaitWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  if (drawn_) *app_.err << kBackAndClear << std::flush;
  if (handler_) sigaction(SIGINT, &g_previous, nullptr);
}

std::string operationStatus(const orbelin::v1::Operation& op) {
  std::string status =
      fmt::format("{} {}", op.id(), EnumName<orbelin::v1::OperationState>(op.state()));
  if (op.progress() > 0) status += fmt::format(" {}%", op.progress());
  return status;
}

std::string operationResume(const std::string& id) {
  const std::string shown = text::EscapeControls(id);
  return fmt::format(
      "operation {} continues on the server; follow it with: orbelin operation wait {}", shown,
      shown);
}

}  // namespace cmd
