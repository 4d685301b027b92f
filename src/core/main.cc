// orbelin-core, the whole program (orbelin runs it for all but help and completion): run one
// command and exit; an error is reported on standard error with status 1.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "cmd/root.h"
#include "text/controls.h"

int main(int argc, char** argv) {
  // One command's few threads need no arena each: glibc reserves 64 MiB of address space per
  // arena, which under a limit on it (ulimit -v) leaves gRPC unable to start a thread, and it
  // then waits forever for that thread at exit.
  mallopt(M_ARENA_MAX, 2);
  // The abseil of the system is built with its mutexes' deadlock detection on: every lock
  // taken by gRPC's threads then updates a graph of the locks held, a cost and no help here.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Kept out of the command tree so the help texts stay as they are.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << orbelin::VersionLine("orbelin");
    return std::cout.flush() ? 0 : 1;
  }
  std::unique_ptr<cli::Command> root;
  const bool err_terminal = isatty(STDERR_FILENO) == 1;
  try {
    // Live status lines and questions are for a person at a terminal; pipes, files and
    // scripts see the same bytes as always.
    const char* term = std::getenv("TERM");
    const bool out_terminal = isatty(STDOUT_FILENO) == 1;
    // The same terminal when both name one device (not a terminal and a pipe, nor two).
    struct stat out_st = {};
    struct stat err_st = {};
    const bool one_screen = out_terminal && err_terminal && fstat(STDOUT_FILENO, &out_st) == 0 &&
                            fstat(STDERR_FILENO, &err_st) == 0 && out_st.st_rdev == err_st.st_rdev;
    root = cmd::NewRoot(std::cout, args,
                        err_terminal && (term == nullptr || std::string(term) != "dumb"),
                        err_terminal && isatty(STDIN_FILENO) == 1, one_screen, out_terminal);
    root->Execute(args);
    cmd::Finish(std::move(root));
    std::cout.flush();
    if (!std::cout) throw orbelin::Error("write error: standard output failed");
  } catch (const orbelin::ExitStatus& e) {
    std::cout.flush();
    if (*e.what() != '\0') std::cerr << e.what() << "\n";
    // An answer that was not written is a failure, whatever the command meant to say with its
    // status (stack plan's 2, "would change"); an interrupt keeps its own.
    if (!std::cout && e.Code() < 128) {
      std::cerr << "error: write error: standard output failed\n";
      return 1;
    }
    return e.Code();
  } catch (const std::exception& e) {
    std::cout.flush();
    // Asked for JSON: one object a script can branch on, in place of the line.
    if (root && cmd::JSONErrors(*root)) {
      std::cerr << cmd::ErrorObject(e);
    } else {
      std::cerr << "error: " << text::EscapeControls(e.what()) << "\n";
      // For a person: what the service's support finds the request by.
      const auto* error = dynamic_cast<const orbelin::Error*>(&e);
      if (err_terminal && error != nullptr && !error->RequestID().empty()) {
        std::cerr << "request id: " << error->RequestID() << "\n";
      }
    }
    return 1;
  }
  return 0;
}
