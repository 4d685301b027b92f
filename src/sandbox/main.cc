// orbelin-sandbox: a local stand-in for the cloud service, for demos, scripts and CI.
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "sandbox/control.h"
#include "sandbox/http/routes.h"
#include "sandbox/server.h"
#include "text/controls.h"
#include "text/strconv.h"

namespace {

constexpr const char* kUsage =
    "usage: orbelin-sandbox [serve] [--grpc ADDR] [--http ADDR] [--data DIR]\n"
    "                       [--token-lifetime DURATION] [--operation-duration DURATION]\n"
    "                       [--refresh-reuse-interval DURATION]\n"
    "                       [--latency DURATION] [--fail-rate P] [--fail NAME=CODE]...\n"
    "                       [--page-size N] [--tls]\n"
    "       orbelin-sandbox token [--user EMAIL] [--http ADDR] [--data DIR] [--lifetime D]\n"
    "       orbelin-sandbox principal create --tenant TENANT [--name NAME] [--data DIR]\n"
    "       orbelin-sandbox start [serve's flags]\n"
    "       orbelin-sandbox stop|status [--data DIR]\n"
    "       orbelin-sandbox env [--token] [--user EMAIL] [--data DIR]\n"
    "\n"
    "serve              serve gRPC (default 127.0.0.1:9090) and HTTP (default 127.0.0.1:8080)\n"
    "                   until SIGINT or SIGTERM; state lives in DIR (default ~/.orbelin-sandbox)\n"
    "                   faults on demand: --latency adds a delay before every answer,\n"
    "                   --fail-rate answers that share of calls with Unavailable (HTTP 503),\n"
    "                   --fail StorageService/ListVolumes=UNAVAILABLE or --fail /v1/paas=503\n"
    "                   makes one procedure or path always fail (repeatable)\n"
    "                   --tls serves gRPC over TLS and HTTPS with a certificate of the\n"
    "                   sandbox's own authority (DIR/ca.pem; give it as ORBELIN_CA_FILE)\n"
    "                   --page-size: items in a list page when the request names no size\n"
    "                   (default 50, at most 1000)\n"
    "token              print a fresh access token (default user demo@example.com)\n"
    "principal create   print a new service principal's client id and secret, once\n"
    "start              serve in the background (output in DIR/sandbox.log) and return once\n"
    "                   both ports answer, printing the addresses; nothing if it runs already\n"
    "stop               stop the sandbox serving DIR and wait until it has ended\n"
    "status             whether a sandbox serves DIR, where and since when (exit 3: none)\n"
    "env                print the exports that point orbelin at the running sandbox, for\n"
    "                   eval \"$(orbelin-sandbox env --token)\"; --token adds a fresh access\n"
    "                   token of --user (default demo@example.com)\n";

std::string DefaultData() {
  const std::string home = orbelin::Getenv("HOME");
  return (home.empty() ? std::string(".") : home) + "/.orbelin-sandbox";
}

// dir as an absolute path (the server and the exports must not depend on where they ran).
std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) throw orbelin::SystemError("getcwd", ".", errno);
  return std::string(here) + "/" + dir;
}

// The --data flag a command for dir needs: none for the default folder.
std::string DataFlag(const std::string& dir) {
  return dir == Absolute(DefaultData()) ? "" : " --data " + dir;
}

// This program, to start its server from.
std::string Self() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw orbelin::SystemError("readlink", "/proc/self/exe", errno);
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the sandbox writes (database, keys, pid file) is the owner's alone.
  umask(077);
  try {
    sandbox::Options opts;
    opts.data_dir = DefaultData();
    std::vector<std::string> words;
    bool grpc_given = false, http_given = false;
    std::string lifetime_flag;
    std::string user = sandbox::kDemoUser, tenant, name;
    std::vector<std::string> args(argv + 1, argv + argc);
    // What start hands to serve: the flags as given, the data folder apart.
    std::vector<std::string> serve_args;
    bool with_token = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-h" || a == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if (a.rfind("-", 0) != 0) {
        words.push_back(a);
        continue;
      }
      if (a == "--tls") {
        opts.tls = true;
        serve_args.push_back(a);
        continue;
      }
      if (a == "--token") {
        with_token = true;
        continue;
      }
      if (a != "--data" && a != "--user" && a != "--tenant" && a != "--name" &&
          i + 1 < args.size()) {
        serve_args.insert(serve_args.end(), {a, args[i + 1]});
      }
      if (i + 1 >= args.size()) throw orbelin::Error("flag needs a value: " + a);
      const std::string& v = args[++i];
      if (a == "--grpc") {
        opts.grpc_address = v;
        grpc_given = true;
      } else if (a == "--http") {
        opts.http_address = v;
        http_given = true;
      } else if (a == "--data") {
        opts.data_dir = v;
      } else if (a == "--token-lifetime" || a == "--lifetime") {
        opts.token_lifetime =
            std::chrono::duration_cast<std::chrono::seconds>(text::ParseDuration(v));
        lifetime_flag = a + " " + v;
      } else if (a == "--operation-duration") {
        opts.operation_duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(text::ParseDuration(v));
      } else if (a == "--refresh-reuse-interval") {
        opts.refresh_reuse_interval =
            std::chrono::duration_cast<std::chrono::seconds>(text::ParseDuration(v));
      } else if (a == "--latency") {
        sandbox::SetLatency(
            opts.faults,
            std::chrono::duration_cast<std::chrono::milliseconds>(text::ParseDuration(v)), v);
      } else if (a == "--fail-rate") {
        sandbox::SetFailRate(opts.faults, text::ParseFloat(v), v);
      } else if (a == "--page-size") {
        const int64_t n = text::ParseInt(v, 64);
        if (n < 1 || n > sandbox::kMaxPageSize) {
          throw orbelin::Error(
              fmt::format("--page-size {}: a number from 1 to {}", v, sandbox::kMaxPageSize));
        }
        opts.page_size = static_cast<int>(n);
      } else if (a == "--fail") {
        sandbox::AddFault(opts.faults, v);
      } else if (a == "--user") {
        user = v;
      } else if (a == "--tenant") {
        tenant = v;
      } else if (a == "--name") {
        name = v;
      } else {
        throw orbelin::Error("unknown flag: " + a);
      }
    }
    if (opts.operation_duration.count() <= 0)
      opts.operation_duration = std::chrono::milliseconds(1);
    const std::string command = words.empty() ? "serve" : words[0];
    if (command == "serve" && words.size() <= 1) {
      // A server's tokens must live; `token` may still make an expired one, for tests.
      if (opts.token_lifetime.count() <= 0) {
        throw orbelin::Error(lifetime_flag + ": a lifetime of at least one second");
      }
      sandbox::Serve(opts);
    } else if (command == "token" && words.size() == 1) {
      // Tokens name the issuer the running server answers as; --http only overrides.
      opts = sandbox::WithServedAddresses(opts, grpc_given, http_given);
      std::cout << sandbox::UserToken(opts, user) << "\n";
    } else if (command == "principal" && words.size() == 2 && words[1] == "create") {
      if (tenant.empty()) throw orbelin::Error("principal create needs --tenant");
      opts = sandbox::WithServedAddresses(opts, grpc_given, http_given);
      const auto p = sandbox::CreatePrincipal(opts, tenant, name);
      std::cout << "client id: " << p.client_id << "\nsecret:    " << p.secret
                << "\n(the secret is shown only now)\n";
    } else if (command == "start" && words.size() == 1) {
      if (opts.token_lifetime.count() <= 0) {
        throw orbelin::Error(lifetime_flag + ": a lifetime of at least one second");
      }
      bool already = false;
      const std::string dir = Absolute(opts.data_dir);
      const sandbox::Running r = sandbox::Start(Self(), dir, serve_args, &already);
      std::cout << fmt::format(
          "{} on gRPC {} and HTTP {} (pid {}; data and log in {})\n"
          "point orbelin at it with: eval \"$(orbelin-sandbox env --token{})\"\n",
          already ? "the sandbox runs already" : "the sandbox runs", r.grpc, r.http, r.pid, dir,
          DataFlag(dir));
    } else if (command == "stop" && words.size() == 1) {
      if (!sandbox::Stop(opts.data_dir)) {
        std::cerr << "orbelin-sandbox: no sandbox serves " << opts.data_dir << "\n";
      }
    } else if (command == "status" && words.size() == 1) {
      const auto r = sandbox::RunningOn(opts.data_dir);
      if (!r) {
        std::cout << "not running (data in " << opts.data_dir << ")\n";
        return 3;
      }
      if (r->http.empty()) {
        std::cout << fmt::format("starting (pid {}; data in {})\n", r->pid, opts.data_dir);
      } else {
        // The addresses file is the folder's: shown as text, never as terminal controls.
        const auto shown = [](const std::string& v) {
          return text::EscapeControls(text::EscapeLineBreaks(v));
        };
        std::cout << fmt::format("running since {} (pid {})\ngRPC  {}\nHTTP  {}\ndata  {}\n",
                                 shown(r->started), r->pid, shown(r->grpc), shown(r->http),
                                 shown(opts.data_dir));
      }
    } else if (command == "env" && words.size() == 1) {
      const std::string dir = Absolute(opts.data_dir);
      const auto r = sandbox::RunningOn(dir);
      if (!r || r->http.empty()) {
        throw orbelin::Error("no sandbox serves " + dir + "; start one with orbelin-sandbox start" +
                             DataFlag(dir));
      }
      std::string token;
      if (with_token) {
        opts.data_dir = dir;
        token = sandbox::UserToken(sandbox::WithServedAddresses(opts, false, false), user);
      }
      std::cout << sandbox::EnvLines(*r, dir, token);
    } else {
      std::string all;
      for (const auto& w : words) all += (all.empty() ? "" : " ") + w;
      throw orbelin::Error("unknown command: " + all + "; see --help");
    }
  } catch (const std::exception& e) {
    std::cerr << "orbelin-sandbox: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
