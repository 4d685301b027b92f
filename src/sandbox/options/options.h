// What a sandbox serves with: its addresses, data folder, lifetimes and page size, the faults
// it injects, and the users it seeds. Below everything else of the sandbox, which reads these.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace sandbox {

// Faults on demand, for testing scripts: a delay before every answer, the share of calls
// answered with Unavailable (HTTP 503), and procedures ("StorageService/ListVolumes") or REST
// paths ("/v1/paas") that always fail with the given gRPC status name or HTTP status.
struct Faults {
  std::chrono::milliseconds latency{0};
  double fail_rate = 0;
  std::map<std::string, std::string> fail;
};
// The longest latency a fault may add.
inline constexpr std::chrono::milliseconds kMaxLatency{60000};

struct Options {
  std::string grpc_address = "127.0.0.1:9090";
  std::string http_address = "127.0.0.1:8080";
  // Whether the addresses were chosen by the caller: an address not given, or given with port
  // 0, is served where this folder's sandbox served before, so that a profile pointing at it
  // keeps working across restarts.
  bool grpc_given = true, http_given = true;
  std::string data_dir;  // holds sandbox.db and signing-key.pem
  // Serve gRPC over TLS and HTTPS, with a certificate of the sandbox's own authority (ca.pem in
  // data_dir); addresses then read https://host:port.
  bool tls = false;
  std::chrono::seconds token_lifetime{3600};
  std::chrono::milliseconds operation_duration{2000};
  // How long a rotated refresh token may come back and still get a successor (a client that
  // died before saving the answer) instead of ending its sign-in.
  std::chrono::seconds refresh_reuse_interval{30};
  // Items in a list page when the request asks for no size; a request may ask up to kMaxPageSize.
  int page_size = 50;
  // The faults in force when serving starts; the console changes them at run time.
  Faults faults;
};

inline constexpr int kMaxPageSize = 1000;

// The gRPC status code of a name ("UNAVAILABLE", "NOT_FOUND"); none for another text.
std::optional<grpc::StatusCode> StatusCodeNamed(const std::string& name);

// Checks a --fail-rate value and sets it: a share from 0 to 1. Throws orbelin::Error.
void SetFailRate(Faults& faults, double rate, const std::string& given);
// Checks a latency and sets it: from 0 to kMaxLatency. Throws orbelin::Error.
void SetLatency(Faults& faults, std::chrono::milliseconds latency, const std::string& given);

// The demo user the sandbox seeds and `orbelin-sandbox token` signs in.
inline constexpr const char* kDemoTenant = "t_demo";
inline constexpr const char* kDemoUser = "demo@example.com";
// The operator the sandbox seeds beside the demo user.
inline constexpr const char* kOperatorUser = "ops@example.com";
// A second tenant, so that isolation between tenants can be tried out of the box.
inline constexpr const char* kOtherTenant = "t_acme";
inline constexpr const char* kOtherUser = "ann@acme.example";

}  // namespace sandbox
