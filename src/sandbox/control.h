// Running the sandbox in the background, for scripts and CI: start a detached server of a data
// folder and return once it answers, stop it, say whether it runs, and print the environment
// that points orbelin at it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox/server.h"

namespace sandbox {

// A server that runs on a data folder, as its addresses file records it.
struct Running {
  int pid = 0;
  std::string grpc, http;  // as orbelin takes them: "127.0.0.1:9090" or "https://..."
  std::string started;     // RFC 3339, UTC
  bool tls = false;
};

// The server that serves dir, when one does: its lock is held and the process its pid file
// names holds that lock. Throws orbelin::Error for a folder that cannot be read.
std::optional<Running> RunningOn(const std::string& dir);

// Starts `self serve serve_args... --data dir` detached (a session of its own, standard input
// closed, output appended to dir/sandbox.log) and waits until both of its ports accept
// connections, at most 30 s. A server already running on dir is returned as it is, with
// *already set. Throws orbelin::Error with the log's last lines when the server ends or does
// not answer in time.
Running Start(const std::string& self, const std::string& dir,
              const std::vector<std::string>& serve_args, bool* already);

// Stops the server of dir (SIGTERM) and waits until it has ended. False when none ran.
// Throws orbelin::Error when it does not end in time.
bool Stop(const std::string& dir);

// The shell lines that point orbelin at r: ORBELIN_GRPC, ORBELIN_REST, and ORBELIN_CA_FILE
// under TLS, then ORBELIN_TOKEN when token is set, every value quoted for sh.
std::string EnvLines(const Running& r, const std::string& dir, const std::string& token);

}  // namespace sandbox
