// orbelin-sandbox: a local stand-in for the cloud service, for demos, scripts and CI.
//   orbelin-sandbox [serve] [--grpc ADDR] [--http ADDR] [--data DIR] [--token-lifetime D]
//                   [--operation-duration D]
//   orbelin-sandbox token     prints a fresh access token of the demo user
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "sandbox/server.h"
#include "text/strconv.h"

namespace {

constexpr const char* kUsage =
    "usage: orbelin-sandbox [serve|token] [--grpc ADDR] [--http ADDR] [--data DIR]\n"
    "                       [--token-lifetime DURATION] [--operation-duration DURATION]\n";

}  // namespace

int main(int argc, char** argv) {
  try {
    sandbox::Options opts;
    const std::string home = orbelin::Getenv("HOME");
    opts.data_dir = (home.empty() ? std::string(".") : home) + "/.orbelin-sandbox";
    std::string command = "serve";
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "serve" || a == "token") {
        command = a;
        continue;
      }
      if (a == "-h" || a == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if (i + 1 >= args.size()) throw orbelin::Error("unknown argument or missing value: " + a);
      const std::string& v = args[++i];
      if (a == "--grpc") {
        opts.grpc_address = v;
      } else if (a == "--http") {
        opts.http_address = v;
      } else if (a == "--data") {
        opts.data_dir = v;
      } else if (a == "--token-lifetime") {
        opts.token_lifetime = std::chrono::duration_cast<std::chrono::seconds>(text::ParseDuration(v));
      } else if (a == "--operation-duration") {
        opts.operation_duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(text::ParseDuration(v));
      } else {
        throw orbelin::Error("unknown flag: " + a);
      }
    }
    if (command == "token") {
      std::cout << sandbox::DemoToken(opts) << "\n";
    } else {
      sandbox::Serve(opts);
    }
  } catch (const std::exception& e) {
    std::cerr << "orbelin-sandbox: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
