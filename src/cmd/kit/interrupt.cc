#include "cmd/kit/interrupt.h"

#include <signal.h>

#include <atomic>

namespace cmd {
namespace {

// Set by the handler, read by the guard's owner. One guard at a time, so one flag will do.
std::atomic<bool> g_interrupted{false};
struct sigaction g_previous;

void onInterrupt(int) {
  if (g_interrupted.exchange(true)) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted.store(false);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler != SIG_IGN) {
    struct sigaction on {};
    on.sa_handler = onInterrupt;
    sigemptyset(&on.sa_mask);
    installed_ = sigaction(SIGINT, &on, &g_previous) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  if (installed_) sigaction(SIGINT, &g_previous, nullptr);
}

bool InterruptGuard::Interrupted() const { return g_interrupted.load(); }

}  // namespace cmd
