/*
 * Runs the sandbox server as a child process on loopback addresses, waits until it has recorded
 * them and both ports accept connections, and ends it by signal. Its other commands, such as the
 * one that issues tokens, go through the shell and return their output as text. SignedInSandbox
 * joins this to RunBinary: it pipes a fresh token into a login, then runs further commands with
 * the same home folder and the server's addresses in the environment.
 */
#include "support/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace support {

using namespace std::chrono_literals;

// The address has port 0, so bind makes the system pick one and getsockname tells which. The
// socket is closed before returning, so the port is not reserved for the caller.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The shell splits args, so quoting follows its rules. Error output is merged into the text, and a
// status of -1 means the command didn't exit normally.
std::pair<int, std::string> SandboxCommand(const std::string& args) {
  FILE* p = popen((Sandbox::SandboxPath() + " " + args + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The caller owns the returned descriptor and must close it; -1 means nothing accepted the
// connection.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Answers(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

Sandbox::Sandbox(const std::string& data, int grpc_port, int http_port,
                 const std::string& token_lifetime, const std::vector<std::string>& extra)
    : grpc_("127.0.0.1:" + std::to_string(grpc_port)),
      http_("127.0.0.1:" + std::to_string(http_port)),
      data_(data) {
  std::vector<std::string> args = {SandboxPath(),
                                   "serve",
                                   "--grpc",
                                   grpc_,
                                   "--http",
                                   http_,
                                   "--data",
                                   data_,
                                   "--operation-duration",
                                   "1ms",
                                   "--token-lifetime",
                                   token_lifetime};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // Pointers into the strings of args, so they are taken after the last insertion.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's error output is appended to a file beside the data folder, so a second server on
  // the same data keeps the first one's log.
  posix_spawn_file_actions_addopen(&actions, 2, (data_ + ".log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Ready once the server has recorded its pid and addresses (written after both are bound)
  // and both ports answer. Port 0 lets the server choose: the addresses it records say which,
  // so no other test can take a port between our choosing it and the server binding it.
  const std::string addresses = data_ + "/addresses";
  // Up to 15 s: under the sanitizers, beside many other tests, making the signing key is slow.
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(addresses);
    // With exceptions off, a missing or half-written file parses to a discarded value, which is no
    // object, and the loop tries again.
    const auto recorded = nlohmann::json::parse(in, nullptr, false);
    // The pid must be this child's: a data folder used before may still hold the addresses of an
    // earlier server.
    if (recorded.is_object() && recorded.value("pid", 0) == pid_) {
      // Recorded with the scheme under --tls ("https://127.0.0.1:9090"); kept without.
      const auto bare = [](std::string address) {
        const size_t scheme = address.find("://");
        return scheme == std::string::npos ? address : address.substr(scheme + 3);
      };
      grpc_ = bare(recorded.value("grpc", grpc_));
      http_ = bare(recorded.value("http", http_));
      const auto port = [](const std::string& address) {
        return std::atoi(address.substr(address.rfind(':') + 1).c_str());
      };
      if (Answers(port(grpc_)) && Answers(port(http_))) break;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Returns the raw wait status, not the exit code: on Linux an exit with 1 reads as 256. It is 0
// when no process is left to stop.
int Sandbox::Stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused by another process, so it is forgotten and a second Stop or
  // Kill does nothing.
  pid_ = -1;
  return status;
}

void Sandbox::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Waiting makes sure the process is gone, and its ports with it, before a test starts another on
  // the same data.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::map<std::string, std::string> Sandbox::Env() const {
  return {{"ORBELIN_GRPC", grpc_}, {"ORBELIN_REST", "http://" + http_}};
}

std::string Sandbox::Token(const std::string& lifetime, const std::string& user) const {
  return Run("token --http " + http_ + " --token-lifetime " + lifetime +
             (user.empty() ? "" : " --user " + user));
}

std::string Sandbox::Run(const std::string& args) const {
  // Error output isn't redirected here, so it can't end up in a token the caller reads from the
  // result.
  FILE* p = popen((SandboxPath() + " " + args + " --data " + data_).c_str(), "r");
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

std::string Sandbox::SandboxPath() { return ORBELIN_SANDBOX_BINARY; }

SignedInSandbox::SignedInSandbox()
    : sandbox_(std::make_unique<Sandbox>(data_.Path() + "/state")), env_(sandbox_->Env()) {
  // The token goes in through standard input, not the argument list. A failed login throws with
  // its error text, so a test stops here and not at its first command.
  const ProcessResult login =
      RunBinary({"login", "--with-token"}, home_.Path(), env_, sandbox_->Token());
  if (login.status != 0) throw std::runtime_error("login failed: " + login.err);
}

ProcessResult SignedInSandbox::Run(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) const {
  auto all = env_;
  // A value from the caller replaces the one in env_ of the same name; env_ itself stays unchanged
  // for later runs.
  for (const auto& [k, v] : env) all[k] = v;
  return RunBinary(args, home_.Path(), all);
}

ProcessResult SignedInSandbox::RunAsOperator(const std::vector<std::string>& args) const {
  std::string token = sandbox_->Token("1h", "ops@example.com");
  // Token returns the printed output whole, so its last character, the line end, is cut off before
  // the value goes into the variable.
  token.pop_back();
  return Run(args, {{"ORBELIN_TOKEN", token}});
}

}  // namespace support
