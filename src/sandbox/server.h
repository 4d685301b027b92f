// The sandbox server: gRPC (compute, operations, apps) and HTTP (identity, REST) over one
// store, every call authorised with the same token verification the CLI uses.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace sandbox {

struct Options {
  std::string grpc_address = "127.0.0.1:9090";
  std::string http_address = "127.0.0.1:8080";
  std::string data_dir;  // holds sandbox.db and signing-key.pem
  std::chrono::seconds token_lifetime{3600};
  std::chrono::milliseconds operation_duration{2000};
  // How long a rotated refresh token may come back and still get a successor (a client that
  // died before saving the answer) instead of ending its sign-in.
  std::chrono::seconds refresh_reuse_interval{30};
};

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
