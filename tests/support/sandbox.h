// A real orbelin-sandbox for end-to-end tests: started on free loopback ports with its own data
// directory, its log beside it, and stopped with SIGTERM when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/cli.h"

namespace support {

// Runs `orbelin-sandbox ARGS` through the shell, standard error with standard output: its exit
// status (-1 when a signal ended it) and what it printed.
std::pair<int, std::string> SandboxCommand(const std::string& args);

// A loopback port that was free a moment ago.
int FreePort();
// A socket connected to the loopback port, or -1 when nothing accepts there.
int ConnectLoopback(int port);
// Whether something accepts connections on the loopback port.
bool Answers(int port);

// One sandbox process. The constructor returns once both ports answer and the server has
// recorded its pid and addresses in the data folder (or after 15 s).
class Sandbox {
 public:
  // extra: further serve flags ("--refresh-reuse-interval", "0s"). A port of 0: the server
  // chooses one, and Env() and Base() name it.
  Sandbox(const std::string& data, int grpc_port, int http_port,
          const std::string& token_lifetime = "1h", const std::vector<std::string>& extra = {});
  // A sandbox on two ports of its choosing.
  explicit Sandbox(const std::string& data) : Sandbox(data, 0, 0) {}
  ~Sandbox() { Stop(); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // SIGTERM and wait; the exit status as waitpid gives it.
  int Stop();
  // SIGKILL and wait: the server gets no chance to finish anything.
  void Kill();
  // ORBELIN_GRPC and ORBELIN_REST pointing at this sandbox.
  std::map<std::string, std::string> Env() const;
  // A token of the demo user (or user), with its line feed.
  std::string Token(const std::string& lifetime = "1h", const std::string& user = "") const;
  // Runs the sandbox's own command line on this data directory; its standard output.
  std::string Run(const std::string& args) const;
  std::string Base() const { return "http://" + http_; }
  // Where the sandbox's log (its standard error) goes.
  std::string LogPath() const { return data_ + ".log"; }
  pid_t Pid() const { return pid_; }
  static std::string SandboxPath();

 private:
  std::string grpc_, http_, data_;
  pid_t pid_ = -1;
};

// A sandbox with the demo user signed in through the real binary (a stored session in a
// temporary HOME), and the binary run against it as that user or as the operator.
class SignedInSandbox {
 public:
  SignedInSandbox();
  // The binary with this HOME and the sandbox's addresses (env added on top).
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) const;
  // The same with the operator's token in ORBELIN_TOKEN.
  ProcessResult RunAsOperator(const std::vector<std::string>& args) const;
  const std::string& Home() const { return home_.Path(); }
  Sandbox& Server() { return *sandbox_; }

 private:
  TempDir home_, data_;
  std::unique_ptr<Sandbox> sandbox_;
  std::map<std::string, std::string> env_;
};

}  // namespace support
