// Shared pieces of the fuzz targets: a private HOME with no environment overrides, a loopback
// HTTP server answering every request with the current input, and input splitting.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// A fresh HOME (so nothing touches the user's files) and none of the variables that override
// the stored configuration. Called once, from LLVMFuzzerInitialize.
inline std::string PrivateHome() {
  static std::string home = [] {
    char dir[] = "/tmp/orbelin-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("HOME", dir, 1);
    for (const char* v : {"ORBELIN_TOKEN", "ORBELIN_GRPC", "ORBELIN_APP", "ORBELIN_CLIENT_ID",
                          "ORBELIN_TENANT", "ORBELIN_CLIENT_SECRET", "ORBELIN_FEDERATION",
                          "ORBELIN_OUTPUT"}) {
      unsetenv(v);
    }
    // Anything that would reach a network is refused at once.
    setenv("ORBELIN_REST", "http://127.0.0.1:1", 1);
    return std::string(dir);
  }();
  return home;
}

// Answers every request with the body set last (status 200, JSON).
class EchoServer {
 public:
  EchoServer() {
    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      Answer(req, res);
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.Patch(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
  }
  // A fixed answer for paths holding part; the first match wins, else the body set last.
  void SetFor(std::string part, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_.emplace_back(std::move(part), std::move(body));
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [part, body] : routes_) {
      if (req.path.find(part) != std::string::npos) {
        res.set_content(body, "application/json");
        return;
      }
    }
    res.set_content(body_, "application/json");
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

// The input split at NUL bytes, at most max pieces (the rest stays in the last).
inline std::vector<std::string> Split(std::string_view in, size_t max) {
  std::vector<std::string> out;
  while (out.size() + 1 < max) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.emplace_back(in);
  return out;
}

// Fails the run: a property did not hold.
[[noreturn]] inline void Violated(const char* what) {
  fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
