/*
 * Runs the command tree for tests in two ways: in-process with its output caught in a string, and
 * as a child process with pipes on its three standard streams. Both return output, error text and
 * status as plain values. The helpers around them give a test its own home folder and environment,
 * hold or probe a lock across processes, and poll for a condition. The environment is shared by
 * the whole process: RunBinary copies it at each call, so what IsolatedHome::Set changed reaches
 * the child, except HOME and the ORBELIN_ names, which it filters out.
 */
#include "support/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "cmd/root.h"

extern char** environ;

namespace support {
namespace {
// The programs run under AddressSanitizer, which reserves more address space than any limit
// here: set by the build (ORBELIN_SANITIZED_BUILD), where this file itself may be plain.
#if defined(__SANITIZE_ADDRESS__) || defined(ORBELIN_SANITIZED_BUILD)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
}  // namespace

CliResult RunCli(const std::vector<std::string>& args, cmd::ClientFunc client, cmd::RESTFunc rest,
                 const std::function<void(cmd::App&)>& setup) {
  std::ostringstream out;
  CliResult result;
  // Declared outside the try so that the last handler can ask it for the error format; it is still
  // null when building the tree is what threw. Being declared after out, it is also destroyed
  // before the stream it writes to.
  std::unique_ptr<cli::Command> root;
  try {
    root = cmd::NewRootWithREST(out, std::move(client), std::move(rest));
    if (setup) setup(cmd::AppOf(*root));
    root->Execute(args);
  } catch (const orbelin::ExitStatus& e) {
    // An empty message means the status alone carries the outcome, so err stays empty.
    if (*e.what() != '\0') result.err = std::string(e.what()) + "\n";
    result.status = e.Code();
  } catch (const std::exception& e) {
    // As main reports it.
    result.err = root && cmd::JSONErrors(*root) ? cmd::ErrorObject(e)
                                                : std::string("error: ") + e.what() + "\n";
    result.status = 1;
  }
  result.out = out.str();
  return result;
}

cmd::ClientFunc DialFactory(const std::string& target, const std::string& token,
                            const std::string& app) {
  // Captures copies of the strings, so the factory may outlive its arguments. Each call dials anew
  // and starts its own 300 seconds.
  return [=]() {
    auto client = orbelinsdk::Client::Dial(
        target, {orbelinsdk::WithToken(token), orbelinsdk::WithApp(app), orbelinsdk::WithInsecure(),
                 // Waits poll as the real client does, only faster: tests wait on events.
                 orbelinsdk::WithPollInterval(std::chrono::milliseconds(10))});
    auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), std::chrono::seconds(300));
    return cmd::ClientCall{client, client->Context(ctx), std::move(cancel)};
  };
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so it needs a writable string, and path_ is taken after
  // the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orbelin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a file it can't delete without throwing, which in a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string BinaryPath() { return ORBELIN_BINARY; }

std::string Bare(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const orbelin::Error& e) {
    return e.what();
  }
  return "";
}

ProcessResult RunBinary(const std::vector<std::string>& args, const std::string& home,
                        const std::map<std::string, std::string>& env,
                        const std::string& stdin_text, const Limits& limits) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // rfind with position 0 tests for a prefix: "ORBELIN_X=1" is dropped, "MY_ORBELIN_X=1" stays.
    if (kv.rfind("ORBELIN_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    // An inherited name that env sets again is left out, so the child doesn't get two entries for
    // it.
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    envs.push_back(kv);
  }
  envs.push_back("HOME=" + home);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointers lead into the strings of envs, so envs must not grow from here on; the same holds
  // for argv_s and argv below.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {BinaryPath()};
  // AddressSanitizer reserves terabytes of address space for its shadow memory, so an
  // address-space limit only stops it from starting; the time limit still holds.
  if (limits.memory_mb > 0 && !kAddressSanitizer) {
    // ulimit -v counts KiB, so 512 MB becomes 524288. The exec replaces the shell, so pid is the
    // binary's own and signals reach it directly. The extra "sh" fills $0; "$@" then passes the
    // path and arguments on without splitting them again.
    argv_s = {"/bin/sh", "-c",
              "ulimit -v " + std::to_string(limits.memory_mb * 1024) + " && exec \"$@\"", "sh",
              BinaryPath()};
  }
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own stdin, it would never see end of file. The dup2 copies on 0, 1 and 2 don't carry the flag
  // and stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop the child's ends: while it held a write end itself, the reads below
  // would not reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  // Stored before the loop, so another thread can signal the child while this one is still
  // reading.
  if (limits.pid != nullptr) limits.pid->store(pid);

  // Feed stdin and drain both outputs together so no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  ProcessResult result;
  int open_outputs = 2;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeout_seconds);
  bool killed = false;
  while (open_outputs > 0) {
    // The kill doesn't leave the loop: what the child wrote before is still drained until both
    // outputs end.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // The stdin entry is left out once closed, and poll skips an output set to -1. The 200 ms
    // limit lets the deadline be checked while the child is silent.
    poll(fds, in[1] >= 0 ? 3 : 2, 200);
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        (k == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      } else {
        (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing after the last byte gives the child its end of file. A failed write, as when the
      // child has stopped reading, ends the feeding too; SIGPIPE is ignored, so it comes back as
      // an error.
      if (n <= 0 || written == stdin_text.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // An exit with 3 gives 3; a SIGKILL at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

void StoreSession(const std::string& home, const std::string& config) {
  std::filesystem::create_directories(home + "/.orbelin");
  std::ofstream(home + "/.orbelin/config.json", std::ios::binary | std::ios::trunc) << config;
}

void IsolatedHome::StoreSession(const std::string& config) const {
  support::StoreSession(Path(), config);
}

// Names are collected first, because unsetting a variable changes the environ array this loop
// walks.
IsolatedHome::IsolatedHome() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("ORBELIN_", 0) == 0 || name.rfind("ACTIONS_ID_TOKEN_", 0) == 0) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) Set(name, nullptr);
  Set("HOME", dir_.Path().c_str());
}

// This body runs before dir_ is destroyed, so HOME points back to its old value by the time the
// folder is removed.
IsolatedHome::~IsolatedHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void IsolatedHome::Remember(const std::string& name) {
  // The first change wins: with X=a, Set to b and then to c still restores a. An empty optional
  // records that the variable didn't exist.
  if (saved_.count(name) != 0) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void IsolatedHome::Set(const std::string& name, const char* value) {
  Remember(name);
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

namespace {
// Doesn't wait: a conflicting lock gives false at once. The lock belongs to the open file
// description, so two opens conflict even within one process. The zeroed struct matters, since
// these commands require l_pid to be 0.
bool LockByteZero(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
}  // namespace

HeldLock::HeldLock(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A lock that can't be taken closes the file again, so Held() is false for either failure.
  if (fd_ >= 0 && !LockByteZero(fd_)) Release();
}

void HeldLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool HeldLock::Awaited(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // "1: -> OFDLCK ADVISORY  WRITE -1 fe:00:10955106 0 EOF": a waiter, and the file as
  // major:minor:inode (device numbers in hex).
  const std::string file =
      fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // The spaces around the file's numbers keep inode 123 from matching 1234.
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// Probes by taking the lock for a moment; closing the descriptor gives it back. Without O_CREAT a
// missing file isn't created and counts as free.
bool HeldLock::Free(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = LockByteZero(fd);
  close(fd);
  return free;
}

}  // namespace support
