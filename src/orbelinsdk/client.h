// orbelinsdk::Client: one gRPC connection to the API (plaintext for "host:port", TLS for
// "https://host[:port]"), the bearer token and app fixed at dial time, and one generated stub
// per service of the contract.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "orbelin/v1/catalog.grpc.pb.h"       // IWYU pragma: export
#include "orbelin/v1/catalogadmin.grpc.pb.h"  // IWYU pragma: export
#include "orbelin/v1/compute.grpc.pb.h"       // IWYU pragma: export
#include "orbelin/v1/iam.grpc.pb.h"           // IWYU pragma: export
#include "orbelin/v1/image.grpc.pb.h"         // IWYU pragma: export
#include "orbelin/v1/migration.grpc.pb.h"     // IWYU pragma: export
#include "orbelin/v1/network.grpc.pb.h"       // IWYU pragma: export
#include "orbelin/v1/operations.grpc.pb.h"    // IWYU pragma: export
#include "orbelin/v1/storage.grpc.pb.h"       // IWYU pragma: export
#include "orbelinsdk/call.h"                  // IWYU pragma: export

namespace orbelinsdk {

// What the dial options fill in.
struct options {
  std::string token;                    // bearer token for the call metadata; empty means none
  std::string app;                      // app for the call metadata; empty means none
  std::chrono::milliseconds poll{500};  // how often WaitForOperation asks
  std::string ca_file;  // a PEM file of authorities trusted besides the system's (TLS only)
  // What the error of a failed first connection says named the address, and what it adds
  // when nothing listened there (WithUnreachableHint).
  std::string named_by, when_refused;
  // Transport settings applied to the channel, in the order added.
  std::vector<std::function<void(std::shared_ptr<grpc::ChannelCredentials>&)>> dialOpt;
};

using Option = std::function<void(options&)>;

Option WithToken(std::string token);
Option WithApp(std::string app);
// How often WaitForOperation polls (500 ms unless set; tests use a few milliseconds).
Option WithPollInterval(std::chrono::milliseconds every);
// Plaintext transport: the connection never uses TLS, whatever the target's form.
Option WithInsecure();
// For a TLS target: also trust the authorities in this PEM file (ORBELIN_CA_FILE); empty: none.
Option WithCAFile(std::string path);
// What the error of a failed first connection adds after the address: what named it
// ("profile prod"), and, when nothing listened there, what to do about it.
Option WithUnreachableHint(std::string named_by, std::string when_refused);

// Where a target points and how it is reached: "host:port" plaintext as given, and
// "https://host[:port]" TLS to host (port 443 when absent). Throws "dial %s: ..." for a target
// that cannot name a server.
struct Target {
  std::string address;  // what gRPC dials: "host:port"
  bool tls = false;
};
Target ParseTarget(const std::string& target);

// Whether a procedure (or its request type) only reads: its name begins with Get or List. The
// one rule for what is retried and what a lost answer leaves in doubt.
bool ReadOnly(std::string_view name);

// The channel's service config: reads (every Get and List procedure) are retried on
// Unavailable, 5 attempts with exponential backoff from 0.2 s doubling to 2 s, with gRPC's own
// jitter; writes are never retried.
std::string RetryServiceConfig();

// The largest answer a call accepts.
inline constexpr int kMaxReceiveMessageSize = 64 << 20;

// The contract's services this client calls over gRPC, listed once: the client's stubs follow
// from it. The PaaS service is reached over REST only.
template <typename... S>
struct ServiceList {};
using Services = ServiceList<
    orbelin::v1::ComputeService, orbelin::v1::StorageService, orbelin::v1::OperationService,
    orbelin::v1::CatalogService, orbelin::v1::CatalogAdminService, orbelin::v1::ImageService,
    orbelin::v1::NetworkService, orbelin::v1::MigrationService, orbelin::v1::IamService>;

class Client {
 public:
  // Does not contact the server; an unreachable server shows as the first call's Unavailable
  // (see Connect). Throws "dial %s: %w" when the connection cannot be set up locally.
  static std::shared_ptr<Client> Dial(const std::string& target, const std::vector<Option>& opts);

  // A context derived from ctx whose outgoing metadata is exactly this client's: authorization
  // ("Bearer " + token) when the token is set, x-orbelin-app when the app is set.
  net::Context Context(const net::Context& ctx) const;

  // Polls GetOperation (at once, then every 500 ms) until the operation is done or has failed,
  // or ctx ends. Each poll carries ctx's metadata (the command's call context, so the app it
  // acted in), or this client's own when ctx has none. Every answer goes to seen when set.
  // Throws the poll's error, "operation %s failed: %s", or the context's error. Blocks the
  // calling thread.
  orbelin::v1::Operation WaitForOperation(
      const net::Context& ctx, const std::string& id,
      const std::function<void(const orbelin::v1::Operation&)>& seen = nullptr) const;

  // Calls procedure m of the contract with ctx; request and answer are messages of its input
  // and output types (dynamic ones will do). Throws as Call does.
  void CallMethod(const net::Context& ctx, const google::protobuf::MethodDescriptor& m,
                  const google::protobuf::Message& request,
                  google::protobuf::Message* answer) const;

  // Makes the channel's first connection before its first call, so that a connection that
  // cannot be made (nothing listens, a certificate refused, TLS against plaintext) fails at
  // once and in plain words instead of being retried as if a running server had gone away:
  // throws an Unavailable StatusError naming the address, nothing having been sent. Returns
  // when connected, when ctx ends (the call then reports it), or at once after the first
  // success. Every call through Call(ctx, client, ...) and CallMethod does this first. Blocks.
  void Connect(const net::Context& ctx) const;
  friend void CallPage(const net::Context& ctx, const Client& client,
                       const google::protobuf::Message& request, google::protobuf::Message* answer,
                       PageTokens& tokens);

  const std::string& Token() const { return token_; }
  bool TLS() const { return tls_; }
  const std::string& App() const { return app_; }

  // The stub of a service of Services.
  template <typename Stub>
  Stub& StubFor() const {
    return *std::get<std::unique_ptr<Stub>>(stubs_);
  }

 private:
  template <typename List>
  struct StubsOf;
  template <typename... S>
  struct StubsOf<ServiceList<S...>> {
    using type = std::tuple<std::unique_ptr<typename S::Stub>...>;
    static void Make(type& stubs, const std::shared_ptr<grpc::Channel>& conn) {
      ((std::get<std::unique_ptr<typename S::Stub>>(stubs) = S::NewStub(conn)), ...);
    }
  };
  StubsOf<Services>::type stubs_;
  std::shared_ptr<grpc::Channel> conn_;
  // What a probe of a failed first connection needs: the same address and credentials.
  std::string address_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::string named_by_, when_refused_;
  mutable std::atomic<bool> connected_{false};
  std::string token_;
  std::string app_;
  bool tls_ = false;
  std::chrono::milliseconds poll_{500};
};

}  // namespace orbelinsdk
