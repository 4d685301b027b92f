#include "sandbox/control.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "text/controls.h"
#include "text/quote.h"

namespace sandbox {
namespace {

using namespace std::chrono_literals;

// How long a start may take (a first one makes its keys) and a stop may wait.
constexpr auto kStartWithin = 30s;
constexpr auto kStopWithin = 15s;

// The pid holding the flock of path, read from /proc/locks, so that nothing here takes the
// lock itself (a server starting at that moment would find it taken); 0 when none holds it.
int LockHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"
    std::istringstream in(line);
    std::string n, kind, mode, access, pid, where;
    if (!(in >> n >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) {
      return atoi(pid.c_str());
    }
  }
  return 0;
}

std::string Strip(const std::string& address) {
  return address.rfind("https://", 0) == 0  ? address.substr(8)
         : address.rfind("http://", 0) == 0 ? address.substr(7)
                                            : address;
}

// Whether a TCP connection to host:port is accepted now.
bool Answers(const std::string& address) {
  const std::string hp = Strip(address);
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hp.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), hp.substr(colon + 1).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

// The last lines of the log from offset on, to say why a start failed.
std::string LogTail(const std::string& log, off_t from) {
  std::ifstream in(log);
  in.seekg(from);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > 10) lines.erase(lines.begin());
  }
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

bool Ended(int pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The arguments a process was started with, from /proc; empty when it cannot be read.
std::vector<std::string> CommandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

std::string BaseName(std::string path) {
  if (const size_t deleted = path.rfind(" (deleted)"); deleted != std::string::npos)
    path.resize(deleted);
  return path.substr(path.rfind('/') + 1);
}

// Whether pid is a sandbox serving dir, as its executable and its arguments say ("serve",
// --data naming this folder from the process's own working folder): the only process stop may
// signal.
bool ServesFolder(int pid, const std::string& dir, const std::vector<std::string>& args) {
  char exe[4096];
  const std::string proc = "/proc/" + std::to_string(pid);
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  const std::string program = n > 0 ? BaseName(std::string(exe, static_cast<size_t>(n))) : "";
  if (args.empty() || (program != "orbelin-sandbox" && BaseName(args[0]) != "orbelin-sandbox")) {
    return false;
  }
  if (std::find(args.begin(), args.end(), "serve") == args.end()) return false;
  std::string data;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) data = args[i + 1];
    if (args[i].rfind("--data=", 0) == 0) data = args[i].substr(7);
  }
  if (data.empty()) return false;
  if (data[0] != '/') {
    char cwd[4096];
    const ssize_t m = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (m <= 0) return false;
    data = std::string(cwd, static_cast<size_t>(m)) + "/" + data;
  }
  char theirs[PATH_MAX], ours[PATH_MAX];
  return realpath(data.c_str(), theirs) != nullptr && realpath(dir.c_str(), ours) != nullptr &&
         std::string(theirs) == ours;
}

}  // namespace

std::optional<Running> RunningOn(const std::string& dir) {
  const int holder = LockHolder(dir + "/serve.lock");
  if (holder == 0) return std::nullopt;
  // Anything may hold a lock on a file it can open; only this folder's sandbox counts.
  if (const auto args = CommandLine(holder); !ServesFolder(holder, dir, args)) {
    std::string shown;
    for (const std::string& a : args) shown += (shown.empty() ? "" : " ") + a;
    throw orbelin::Error(fmt::format(
        "{}/serve.lock is held by process {} ({}), which is not this folder's sandbox; nothing "
        "was signalled",
        dir, holder, text::EscapeControls(text::EscapeLineBreaks(shown.empty() ? "?" : shown))));
  }
  Running r;
  r.pid = holder;
  // None yet: holding the lock, not listening yet. A record of an earlier server of the
  // folder is not this one's.
  const auto served = ReadServed(dir);
  if (!served || served->pid != holder) return r;
  r.grpc = served->grpc;
  r.http = served->http;
  r.started = served->started;
  r.tls = r.http.rfind("https://", 0) == 0;
  // The record names a plaintext HTTP side without its scheme; a REST address needs it.
  if (!r.tls && !r.http.empty() && r.http.rfind("http://", 0) != 0) r.http = "http://" + r.http;
  return r;
}

namespace {

// The server of dir once it records its addresses, waiting for one that holds the folder but
// is still coming up, until then; none when none holds it or it does not come up in time.
std::optional<Running> Listening(const std::string& dir,
                                 std::chrono::steady_clock::time_point until) {
  auto r = RunningOn(dir);
  while (r && r->http.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    r = RunningOn(dir);
  }
  if (r && r->http.empty()) return std::nullopt;
  return r;
}

}  // namespace

Running Start(const std::string& self, const std::string& dir,
              const std::vector<std::string>& serve_args, bool* already) {
  *already = false;
  const auto until = std::chrono::steady_clock::now() + kStartWithin;
  if (auto r = RunningOn(dir)) {
    // A server of the folder may still be coming up (another start): it is the one to use.
    if (auto up = Listening(dir, until)) {
      *already = true;
      return *up;
    }
    throw orbelin::Error("a sandbox (pid " + std::to_string(r->pid) + ") is starting on " + dir +
                         " and has not answered within 30s");
  }
  OpenDataDir(dir, true);
  const std::string log = dir + "/sandbox.log";
  const int log_fd =
      open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) throw orbelin::SystemError("open", log, errno);
  const off_t from = lseek(log_fd, 0, SEEK_END);
  std::vector<std::string> argv = {self, "serve"};
  argv.insert(argv.end(), serve_args.begin(), serve_args.end());
  argv.insert(argv.end(), {"--data", dir});
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(log_fd);
    throw orbelin::SystemError("start", self, errno);
  }
  if (child == 0) {
    // A session of its own: the terminal's hang-up or Ctrl-C does not reach it.
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(self.c_str(), cargv.data());
    _exit(127);
  }
  close(log_fd);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // Another start at the same moment took the folder: its server is the one to use.
      if (auto other = Listening(dir, until)) {
        *already = true;
        return *other;
      }
      throw orbelin::Error("the sandbox did not start; the end of " + log + ":" +
                           LogTail(log, from));
    }
    if (auto r = RunningOn(dir);
        r && r->pid == child && !r->http.empty() && Answers(r->grpc) && Answers(r->http)) {
      return *r;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGTERM);
  throw orbelin::Error("the sandbox did not answer within 30s; the end of " + log + ":" +
                       LogTail(log, from));
}

bool Stop(const std::string& dir) {
  const auto r = RunningOn(dir);
  if (!r) return false;
  if (kill(r->pid, SIGTERM) != 0 && errno != ESRCH) {
    throw orbelin::SystemError("stop", "process " + std::to_string(r->pid), errno);
  }
  // Ended: the process is gone (or a zombie where nothing reaps orphans), not only its lock,
  // which it gives up a moment before it exits.
  const auto until = std::chrono::steady_clock::now() + kStopWithin;
  while (std::chrono::steady_clock::now() < until) {
    if (Ended(r->pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  throw orbelin::Error("the sandbox (pid " + std::to_string(r->pid) + ") did not stop within " +
                       std::to_string(kStopWithin.count()) + "s");
}

std::string EnvLines(const Running& r, const std::string& dir, const std::string& token) {
  std::string out = "export ORBELIN_GRPC=" + text::ShellWord(r.grpc) +
                    " ORBELIN_REST=" + text::ShellWord(r.http) + "\n";
  if (r.tls) out += "export ORBELIN_CA_FILE=" + text::ShellWord(dir + "/ca.pem") + "\n";
  if (!token.empty()) out += "export ORBELIN_TOKEN=" + text::ShellWord(token) + "\n";
  return out;
}

}  // namespace sandbox
