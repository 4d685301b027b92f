// orbelin-sandbox: a local stand-in for the cloud service, for demos, scripts and CI.
#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "sandbox/server.h"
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
    "principal create   print a new service principal's client id and secret, once\n";

}  // namespace

int main(int argc, char** argv) {
  // Everything the sandbox writes (database, keys, pid file) is the owner's alone.
  umask(077);
  try {
    sandbox::Options opts;
    const std::string home = orbelin::Getenv("HOME");
    opts.data_dir = (home.empty() ? std::string(".") : home) + "/.orbelin-sandbox";
    std::vector<std::string> words;
    bool grpc_given = false, http_given = false;
    std::string lifetime_flag;
    std::string user = sandbox::kDemoUser, tenant, name;
    std::vector<std::string> args(argv + 1, argv + argc);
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
        continue;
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
