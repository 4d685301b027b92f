// orbelin: run one command and exit; an error is reported on standard error with status 1.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/app.h"
#include "text/controls.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
