// orbelin: run one command and exit; an error is reported on standard error with status 1.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "cmd/app.h"
#include "text/controls.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Kept out of the command tree so the help texts stay as they are.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "orbelin " << orbelin::kVersion << " (" << orbelin::kCommit << ", "
              << orbelin::kBuildDate << ")\n";
    return std::cout.flush() ? 0 : 1;
  }
  try {
    auto root = cmd::NewRootWithREST(std::cout, nullptr, nullptr);
    root->Execute(args);
    std::cout.flush();
    if (!std::cout) throw orbelin::Error("write error: standard output failed");
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << text::EscapeControls(e.what()) << "\n";
    return 1;
  }
  return 0;
}
