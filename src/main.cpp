// orbelin-core, the whole program (orbelin runs it for all but help and completion): run one
// command and exit; an error is reported on standard error with status 1.
#include <malloc.h>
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
  std::vector<std::string> args(argv + 1, argv + argc);
  // Kept out of the command tree so the help texts stay as they are.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "orbelin " << orbelin::kVersion << " (" << orbelin::kCommit << ", "
              << orbelin::kBuildDate << ")\n";
    return std::cout.flush() ? 0 : 1;
  }
  try {
    // Live status lines and questions are for a person at a terminal; pipes, files and
    // scripts see the same bytes as always.
    const char* term = std::getenv("TERM");
    const bool err_terminal = isatty(STDERR_FILENO) == 1;
    auto root =
        cmd::NewRoot(std::cout, err_terminal && (term == nullptr || std::string(term) != "dumb"),
                     err_terminal && isatty(STDIN_FILENO) == 1);
    root->Execute(args);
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
    std::cerr << "error: " << text::EscapeControls(e.what()) << "\n";
    return 1;
  }
  return 0;
}
