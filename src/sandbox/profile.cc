/*
 * Drives the orbelin program as a child process to make one of its profiles point at a running
 * sandbox and sign it in. PointProfile lists the profiles, returns early if nothing needs doing,
 * creates or updates the profile, then starts a login and plays the browser's part while that
 * login is still running. Run is the only place that spawns; its callback lets the caller act on
 * output before the child exits. Failures travel as orbelin::Error, carrying the child's own words
 * where it gave some.
 */
#include "sandbox/profile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "sandbox/server.h"
#include "text/quote.h"
#include "wire/url.h"

extern char** environ;

namespace sandbox {
namespace {

// The orbelin beside this program (a build folder, /usr/bin), else the first on PATH.
std::string Orbelin(const std::string& self) {
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    // The slash is kept: "/usr/bin/orbelin-sandbox" gives "/usr/bin/orbelin". A self without a
    // slash names no folder, so only PATH is searched.
    const std::string beside = self.substr(0, slash + 1) + "orbelin";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  const std::string path = orbelin::Getenv("PATH");
  size_t from = 0;
  // With "/usr/bin:/bin" (13 characters) end is 8, then 13; from becomes 14 and the loop ends. The
  // last entry therefore needs no colon after it.
  while (from <= path.size()) {
    size_t end = path.find(':', from);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(from, end - from);
    // Empty and relative entries are skipped, since they would depend on the current directory.
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/orbelin";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    from = end + 1;
  }
  throw orbelin::Error(
      "--profile runs orbelin, which is neither beside orbelin-sandbox nor on PATH");
}

// status stays -1 until the child is reaped; then it is the exit code, or 128 plus the signal
// number, so a child ended by SIGTERM (15) gives 143.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs orbelin with args, without the ORBELIN_ variables of this shell (they would point the
// profile's commands elsewhere or answer its questions); on_output sees what orbelin wrote to
// the stream that just grew, as it arrives, and ends it by answering false.
Ran Run(const std::string& program, const std::vector<std::string>& args,
        const std::function<bool(const std::string&)>& on_output = nullptr) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // Pointers are taken only once argv is complete: growing it later could move the strings and
  // leave these dangling.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORBELIN_", 8) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies that dup2
  // puts on 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw orbelin::SystemError("pipe", program, errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw orbelin::SystemError("pipe", program, errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A question asked on standard input meets end of file instead of waiting for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  Ran ran;
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    // posix_spawn returns its error number, so that is reported rather than errno.
    throw orbelin::SystemError("run", program, spawned);
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together: reading one to its end first could leave the child blocked on
  // the other once it is full.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished stream keeps its slot while the
        // other goes on.
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Bounded: orbelin's answers here are a few lines.
      std::string& into = i == 0 ? ran.out : ran.err;
      // Past the limit, output is still read but dropped, so the child does not block on a full
      // pipe.
      if (into.size() < (1 << 20)) into.append(buf, static_cast<size_t>(n));
      if (on_output && !on_output(into)) kill(pid, SIGTERM);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// What orbelin said on standard error, without its last line feeds; its status when silent.
std::string Said(const Ran& ran) {
  if (ran.err.empty()) return "exit " + std::to_string(ran.status);
  // Text of nothing but line feeds gives npos, which plus 1 wraps to 0 and yields an empty string.
  return ran.err.substr(0, ran.err.find_last_not_of('\n') + 1);
}

// For steps that have to succeed: a nonzero status becomes an error quoting the arguments and what
// orbelin said.
Ran Must(const std::string& program, const std::vector<std::string>& args) {
  Ran ran = Run(program, args);
  if (ran.status != 0) {
    std::string words;
    for (const auto& a : args) words += " " + a;
    throw orbelin::Error(fmt::format("orbelin{} failed: {}", words, Said(ran)));
  }
  return ran;
}

// The sign-in address orbelin prints, once it has: "  http://.../authorize?..." on a line.
std::optional<std::string> SignInAddress(const std::string& said) {
  const size_t at = said.find("/iam/common/authorize?");
  if (at == std::string::npos) return std::nullopt;
  const size_t start = said.rfind(' ', at);
  const size_t end = said.find('\n', at);
  // Output arrives in pieces, so an address without its line feed yet may be cut short; it counts
  // as not found until more comes.
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  return said.substr(start + 1, end - start - 1);
}

// What choosing user on the sign-in page at url does: the form posted, the redirect to
// orbelin's own loopback callback followed.
void Approve(const std::string& url, const std::string& base, const std::string& ca,
             const std::string& user_id) {
  // Only this sandbox's own page: the address came from a child's output.
  if (url.rfind(base + "/iam/common/authorize?", 0) != 0) {
    throw orbelin::Error("orbelin asked to sign in elsewhere: " + text::Quote(url));
  }
  const std::string query = url.substr(url.find('?') + 1);
  httplib::Client page(base);
  if (!ca.empty()) page.set_ca_cert_path(ca.c_str());
  // The redirect is not followed automatically, so that its target can be checked first.
  page.set_follow_location(false);
  const auto posted =
      page.Post("/iam/common/authorize", query + "&user=" + wire::QueryEscape(user_id),
                "application/x-www-form-urlencoded");
  if (!posted || posted->status != 302) {
    throw orbelin::Error(
        "the sandbox's sign-in page refused: " +
        (posted ? "HTTP " + std::to_string(posted->status) : httplib::to_string(posted.error())));
  }
  const std::string back = posted->get_header_value("Location");
  const std::string loopback = "http://127.0.0.1:";
  const size_t path = back.find('/', loopback.size());
  if (back.rfind(loopback, 0) != 0 || path == std::string::npos) {
    throw orbelin::Error("the sign-in answer goes elsewhere: " + text::Quote(back));
  }
  httplib::Client callback(back.substr(0, path));
  const auto done = callback.Get(back.substr(path));
  if (!done || done->status != 200) {
    throw orbelin::Error("orbelin's sign-in did not take the answer: " +
                         (done ? std::to_string(done->status) : httplib::to_string(done.error())));
  }
}

}  // namespace

std::string PointProfile(const std::string& self, const Running& r, const std::string& dir,
                         const std::string& profile, const std::string& user) {
  const std::string orbelin = Orbelin(self);
  const std::string ca = r.tls ? dir + "/ca.pem" : "";
  // Parsing does not throw: output that is not JSON fails the is_array test and counts as no such
  // profile.
  const auto listed =
      nlohmann::json::parse(Must(orbelin, {"profile", "list", "-o", "json"}).out, nullptr, false);
  const nlohmann::json* found = nullptr;
  if (listed.is_array()) {
    for (const auto& p : listed) {
      // Points into listed, which must outlive every use of found.
      if (p.is_object() && p.value("name", "") == profile) found = &p;
    }
  }
  const std::string rest = r.http.find("://") != std::string::npos ? r.http : "http://" + r.http;
  // A recorded user stands for an existing session; it is not compared with the user asked for.
  if (found != nullptr && found->value("grpc", "") == r.grpc && found->value("rest", "") == rest &&
      !found->value("user", "").empty()) {
    return fmt::format(
        "profile {} points at this sandbox already (signed in as {}); left as it is\n", profile,
        found->value("user", ""));
  }
  std::vector<std::string> where = {profile, "--grpc", r.grpc, "--rest", rest};
  if (!ca.empty()) where.insert(where.end(), {"--ca-file", ca});
  std::string said;
  if (found == nullptr) {
    where.insert(where.begin(), {"profile", "create"});
    Must(orbelin, where);
    said = "created";
  } else if (found->value("grpc", "") != r.grpc || found->value("rest", "") != rest) {
    where.insert(where.begin(), {"profile", "update"});
    Must(orbelin, where);
    said = "updated";
  }
  // An unknown user throws here, before any login is started.
  const std::string user_id = UserID(ServedOptions(dir), user);
  std::optional<std::string> approve_error;
  // The callback gets the whole text again each time it grows; this flag, set before the attempt,
  // keeps the form from being posted twice.
  bool approved = false;
  const Ran login =
      Run(orbelin, {"--profile", profile, "login", "--no-browser"}, [&](const std::string& said) {
        if (approved) return true;
        if (auto url = SignInAddress(said)) {
          approved = true;
          try {
            Approve(*url, rest, ca, user_id);
          } catch (const orbelin::Error& e) {
            // Kept rather than thrown through Run, which still has pipes to drain and a child to
            // reap.
            approve_error = e.what();
            return false;
          }
        }
        return true;
      });
  // Tested before the status, because a login stopped on account of this error also ends nonzero
  // and would hide the cause.
  if (approve_error) throw orbelin::Error("sign in profile " + profile + ": " + *approve_error);
  if (login.status != 0) {
    throw orbelin::Error(
        fmt::format("orbelin --profile {} login failed: {}", profile, Said(login)));
  }
  return fmt::format(
      "profile {}{}: gRPC {}, REST {}{}; signed in as {}\nuse it with: orbelin --profile {} "
      "instance list\n",
      profile, said.empty() ? "" : " " + said, r.grpc, rest, ca.empty() ? "" : ", CA " + ca, user,
      profile);
}

}  // namespace sandbox
