// Shared pieces of the fuzz targets: a private HOME with no environment overrides, an HTTP
// transport answering every request with the current input, and input splitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace fuzz {

// A fresh HOME (so nothing touches the user's files) and none of the variables that override
// the stored configuration. Called once, from LLVMFuzzerInitialize.
inline std::string PrivateHome() {
  static std::string home = [] {
    char dir[] = "/tmp/orbelin-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("HOME", dir, 1);
    for (const char* v :
         {"ORBELIN_TOKEN", "ORBELIN_GRPC", "ORBELIN_APP", "ORBELIN_CLIENT_ID", "ORBELIN_TENANT",
          "ORBELIN_CLIENT_SECRET", "ORBELIN_FEDERATION", "ORBELIN_OUTPUT"}) {
      unsetenv(v);
    }
    // Anything that would reach a network is refused at once.
    setenv("ORBELIN_REST", "http://127.0.0.1:1", 1);
    return std::string(dir);
  }();
  return home;
}

// An HTTP transport without a socket: every request is answered with the body set last (status
// as set, JSON), so the decoders behind rest::Client and iam::Client see the input as the
// server's answer at in-memory speed. Cut to the caller's read limit like the real one.
class EchoTransport : public net::HttpClient {
 public:
  EchoTransport() : net::HttpClient(std::chrono::milliseconds(0)) {}
  static constexpr const char* kBase = "http://fuzz.invalid";

  void Set(std::string body, int status = 200) {
    body_ = std::move(body);
    status_ = status;
  }
  // A fixed answer (status 200) for addresses holding part; the first match wins.
  void SetFor(std::string part, std::string body) {
    routes_.emplace_back(std::move(part), std::move(body));
  }

  net::HttpResponse Do(const net::Context&, const net::HttpRequest& req,
                       size_t limit) const override {
    net::HttpResponse r;
    r.status = status_;
    const std::string* body = &body_;
    for (const auto& [part, fixed] : routes_) {
      if (req.url.find(part) != std::string::npos) {
        body = &fixed;
        r.status = 200;
        break;
      }
    }
    r.status_text = std::to_string(r.status) + " " + net::StatusText(r.status);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body->substr(0, limit);
    r.truncated = body->size() > limit;
    return r;
  }

 private:
  std::string body_;
  int status_ = 200;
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
