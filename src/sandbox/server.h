// The sandbox server: gRPC (compute, operations, apps) and HTTP (identity, REST) over one
// store, every call authorised with the same token verification the CLI uses.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <memory>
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
// Checks a --fail NAME=CODE value and adds it to opts: a procedure of the contract
// ("StorageService/ListVolumes", the package optional) with a gRPC status name, or a path the
// HTTP side serves with an HTTP error status (400-599). Throws orbelin::Error naming what is
// wrong.
void AddFault(Faults& faults, const std::string& spec);
// Checks a --fail-rate value and sets it: a share from 0 to 1. Throws orbelin::Error.
void SetFailRate(Faults& faults, double rate, const std::string& given);
// Checks a latency and sets it: from 0 to kMaxLatency. Throws orbelin::Error.
void SetLatency(Faults& faults, std::chrono::milliseconds latency, const std::string& given);

// Where `serve` records the addresses it listens on, in the data folder, while it runs.
inline constexpr const char* kAddressesFile = "addresses";

// opts with the addresses of the server that serves opts.data_dir, when one does and the
// addresses were not given; otherwise opts as they are.
Options WithServedAddresses(Options opts, bool grpc_given, bool http_given);

// The demo user the sandbox seeds and `orbelin-sandbox token` signs in.
inline constexpr const char* kDemoTenant = "t_demo";
inline constexpr const char* kDemoUser = "demo@example.com";
// The operator the sandbox seeds beside the demo user.
inline constexpr const char* kOperatorUser = "ops@example.com";
// A second tenant, so that isolation between tenants can be tried out of the box.
inline constexpr const char* kOtherTenant = "t_acme";
inline constexpr const char* kOtherUser = "ann@acme.example";

// Checks the data folder before anything is written there: a missing one is made (0700) when
// create is set and is an error otherwise ("token" and "principal create" need a sandbox that
// exists); an existing one must hold a sandbox or nothing, and its mode is left as it is.
// Throws orbelin::Error naming the folder.
void OpenDataDir(const std::string& dir, bool create);

// Serves until SIGINT or SIGTERM. Throws orbelin::Error when it cannot start (data directory,
// ports).
void Serve(const Options& opts);

// A fresh access token of a user of the sandbox (by e-mail address), signed with the data
// directory's key. Throws orbelin::Error for an unknown user.
std::string UserToken(const Options& opts, const std::string& email);

struct PrincipalCredentials {
  std::string client_id, secret;
};
// A new service principal of tenant; its secret is kept only as a hash.
PrincipalCredentials CreatePrincipal(const Options& opts, const std::string& tenant,
                                     const std::string& name);

}  // namespace sandbox
