// Test harnesses: the command tree in-process around a string stream with injected factories,
// and the built orbelin binary run as a process with HOME in a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kit/app.h"
#include "orbelinsdk/client.h"

namespace support {

struct CliResult {
  std::string out;  // everything written to the App's writer (stdout in the real program)
  std::string err;  // what main writes to stderr: "error: ...\n" or nothing
  int status = 0;
};

// Builds the root with NewRootWithREST and runs args as main would.
// setup may adjust the App first (standard input, the browser opener).
CliResult RunCli(const std::vector<std::string>& args, cmd::ClientFunc client = nullptr,
                 cmd::RESTFunc rest = nullptr,
                 const std::function<void(cmd::App&)>& setup = nullptr);

// A ClientFunc dialling target with the given token and app, as the default factory would after
// reading the configuration, with a call context of the usual 300 seconds; waits poll every
// 10 ms.
cmd::ClientFunc DialFactory(const std::string& target, const std::string& token,
                            const std::string& app);

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A temporary HOME and a clean environment for one test: every ORBELIN_* and ACTIONS_ID_TOKEN_*
// variable unset, HOME pointing at a fresh folder. Everything it or Set changed is restored when
// the object goes, so one test's environment never leaks into the next.
// Writes config as the stored session (the configuration file) of the HOME at home, creating
// its folder: the text as given, so a test can store a damaged file as well.
void StoreSession(const std::string& home, const std::string& config);

class IsolatedHome {
 public:
  IsolatedHome();
  ~IsolatedHome();
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

  const std::string& Path() const { return dir_.Path(); }
  std::string ConfigDir() const { return Path() + "/.orbelin"; }
  std::string ConfigFile() const { return ConfigDir() + "/config.json"; }
  // Sets (or, with nullptr, unsets) a variable until the end of the test.
  void Set(const std::string& name, const char* value);
  // Writes config as this HOME's stored session (see StoreSession).
  void StoreSession(const std::string& config) const;

 private:
  void Remember(const std::string& name);
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128+signal when killed by a signal
};

// Bounds on a child process, so that a regression fails a test instead of hanging it or
// exhausting the machine.
struct Limits {
  size_t memory_mb = 0;               // address space; 0: none
  int timeout_seconds = 60;           // killed (SIGKILL) after this long
  std::atomic<pid_t>* pid = nullptr;  // set to the process's id once it runs
};

// Runs the built orbelin binary with args. The environment is the test's own with every
// ORBELIN_* variable removed, HOME set to home, and env added on top. stdin_text is piped in.
ProcessResult RunBinary(const std::vector<std::string>& args, const std::string& home,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& stdin_text = "", const Limits& limits = {});

// Path of the built orbelin binary.
std::string BinaryPath();

// A program's one line of output (a token) without its line feeds.
std::string Bare(std::string line);

// The message of the orbelin::Error fn throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()>& fn);

// Checks cond every 5 ms until it holds or timeout passes; whether it held. Tests wait for an
// event another thread or process causes this way, never for a guessed time.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Holds the exclusive lock orbelin takes on byte 0 of a lock file (an open file description
// lock, as a refreshing process would) until Release or the end of the object.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  void Release();

  // Whether the lock at path could be taken right now (nobody holds it).
  static bool Free(const std::string& path);
  // Whether some process is blocked waiting for the lock at path (from /proc/locks).
  static bool Awaited(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace support
