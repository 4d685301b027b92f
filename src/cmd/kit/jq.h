// A jq program run by the jq library (Debian's libjq1), which is opened on the first --jq, as
// libcurl is on the first request: start-up and the static binary stay as they are.
#pragma once

#include <string>

namespace cmd {

// The program ended with halt_error (or halt after results): what it printed before, the
// message for standard error as the program gave it, and the exit status.
struct JqHalted {
  std::string out;
  std::string message;
  int status = 5;
};

class JqProgram {
 public:
  // Compiles program. Throws orbelin::Error with jq's own messages for a program that does not
  // compile, and naming the package to install when the library is missing.
  explicit JqProgram(const std::string& program);
  ~JqProgram();
  JqProgram(const JqProgram&) = delete;
  JqProgram& operator=(const JqProgram&) = delete;

  // The results of the program over a JSON document, as `jq -r` prints them: a string as it
  // is, any other value as compact JSON, each on a line of its own. Throws for an error the
  // program raises, with jq's message; nothing is returned then. Throws JqHalted for halt_error.
  std::string Run(const std::string& document) const;

 private:
  void* state_ = nullptr;  // jq_state*
};

}  // namespace cmd
