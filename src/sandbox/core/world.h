// The state every part of the sandbox shares: options, the store, the signing key and the
// verifier, and Handle, the one way a call runs. Its parts live by concern: who calls
// (callers.cc), the request log (request_log.h), the faults injected (faults.h), list pages
// (pages.h), and operations that progress with time (settle.cc).
#pragma once

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "iam/token.h"
#include "orbelin/v1/common.pb.h"
#include "orbelin/v1/operations.pb.h"
#include "sandbox/core/faults.h"
#include "sandbox/core/identity.h"
#include "sandbox/core/pages.h"
#include "sandbox/core/request_log.h"
#include "sandbox/core/store.h"
#include "sandbox/options/options.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib
namespace orbelin::v1 {
class Instance;
}

namespace orbelin::v1 {
class PaasApp;
}

namespace sandbox {

// A refusal that becomes the call's status.
struct Refused {
  grpc::Status status;
};
[[noreturn]] void Refuse(grpc::StatusCode code, const std::string& message);

struct Caller {
  std::string subject;
  std::string email;
  std::string tenant;
  std::string app;
  bool operator_ = false;
};

// A person who can sign in on the authorisation page. Kept as JSON under kind "user".
struct User {
  std::string id, email, name, tenant;
  bool operator_ = false;
};

class World {
 public:
  // First, so that it is the last to go: what the others log on their way out is written.
  RequestLog requests;
  Options opts;
  std::string base;  // http://host:port
  std::unique_ptr<Store> store;
  std::unique_ptr<Signer> signer;
  // How a token of ours is checked: the signer's own public key, in process.
  iam::TokenRules token_rules;

  // Opens the data directory, the store and the key; seeds a fresh store.
  explicit World(const Options& o);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  FaultSwitch faults;

  // The caller of a token, or a refusal (Unauthenticated) naming why. A revoked token is
  // refused like a forged one.
  Caller Identify(const std::string& authorization);
  // The caller of a gRPC call: a valid token, and an app of the caller's tenant.
  // known: set to the caller once the token holds, before the app is checked.
  Caller Authorize(grpc::ServerContext* ctx, std::optional<Caller>* known = nullptr);
  // Refuses a caller who is not an operator.
  static void RequireOperator(const Caller& c);
  // The app the caller may open, or a PermissionDenied refusal.
  void CheckApp(const Caller& c, const std::string& app);
  // The app a caller acts in without naming one: the first top-level app of their own
  // tenant; empty when the tenant has none.
  std::string DefaultApp(const std::string& tenant);

  // Runs a call: authorisation, then fn in one transaction after operations have moved on (a
  // read-only procedure's on a snapshot, beside the others); refusals become the status,
  // anything else Internal.
  template <typename F>
  grpc::Status Handle(grpc::ServerContext* ctx, const std::string& method, F fn) {
    const auto start = std::chrono::steady_clock::now();
    // Every answer carries its id, as a real service's does: the request log's row of it.
    const std::string request_id = RequestLog::NewID();
    if (auto fault = faults.ForCall(method)) {
      LogCall(method, *fault, nullptr, start, request_id);
      SendRequestID(ctx, *fault, request_id);
      return *fault;
    }
    grpc::Status status = grpc::Status::OK;
    std::optional<Caller> caller;
    try {
      // A caller refused their app is still logged as who they are, for their own eyes.
      caller = Authorize(ctx, &caller);
      Settle();
      if (ReadsOnly(method)) {
        store->Read([&] { fn(*caller); });
      } else {
        store->Tx([&] { fn(*caller); });
      }
    } catch (const Refused& r) {
      status = r.status;
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
    LogCall(method, status, caller ? &*caller : nullptr, start, request_id);
    SendRequestID(ctx, status, request_id);
    return status;
  }
  // With an answer, in the initial metadata; with a failure, in the trailing metadata: headers
  // sent before a failure would keep the client's retry policy from trying it again.
  static void SendRequestID(grpc::ServerContext* ctx, const grpc::Status& status,
                            const std::string& id) {
    if (status.ok()) {
      ctx->AddInitialMetadata("x-request-id", id);
    } else {
      ctx->AddTrailingMetadata("x-request-id", id);
    }
  }
  // Whether "Service/Method" only reads.
  static bool ReadsOnly(const std::string& method);
  void LogCall(const std::string& method, const grpc::Status& status, const Caller* caller,
               std::chrono::steady_clock::time_point start, const std::string& request_id);

  // Starts an operation on a resource of kind; when it is done the resource takes final_state
  // (RESOURCE_STATE_DELETED removes it). Inside a transaction.
  // final_status, when given, is the text "status" the resource takes (snapshots).
  orbelin::v1::Operation StartOperation(const Caller& c, const std::string& action,
                                        const std::string& kind, const std::string& resource_id,
                                        orbelin::v1::ResourceState final_state,
                                        const std::string& final_status = "");
  // An operation that is already done (a change that takes no time).
  orbelin::v1::Operation DoneOperation(const Caller& c, const std::string& action,
                                       const std::string& kind, const std::string& resource_id);
  // Applies what has come due: the effect of every operation whose time is up, the end of
  // every deployment whose time is up, each once, in a transaction of its own. When nothing is
  // due it reads and writes nothing, so a call's cost does not grow with what is pending. Not
  // inside a transaction; every call runs it before its own.
  void Settle();
  // Notes when a pending operation (kind kEffectNotes) or deployment (kind "deployment") of id
  // comes due. Kept in memory and rebuilt from the store at start; a note whose row is gone by
  // then (a transaction undone) is dropped when it comes due.
  void Due(std::chrono::system_clock::time_point at, const std::string& kind,
           const std::string& id);
  // An operation as it stands now: an unfinished one's state and progress come from the time
  // passed, so reading one writes nothing.
  void Progress(orbelin::v1::Operation& op);

  // The store was replaced under the server (orbelin-sandbox state import or reset, by another
  // process): what is kept in memory is read again, what has come due is noted, and the
  // import's mark (kImportedMeta) is answered in kReloadedMeta for the importer waiting on it.
  void StateReplaced();
  std::vector<User> Users();
  std::optional<User> FindUser(const std::string& id);

 private:
  void Seed();
  // Notes when every operation and deployment the store holds as pending comes due (at start).
  void NoteWhatIsDue();

  // What a token and an app were found to be, kept while none of the rows they were read from
  // (apps, users, revocations) has changed since: the store's Changes() when they were read.
  // A token is kept until it expires; past that it goes the whole way again, and is refused.
  struct KnownToken {
    Caller caller;
    std::chrono::system_clock::time_point expiry;
    uint64_t changes = 0;
  };
  std::mutex known_mu_;
  std::unordered_map<std::string, KnownToken> known_tokens_;
  std::map<std::pair<std::string, std::string>, uint64_t> open_apps_;  // (tenant, app)

  // What comes due when: (instant, kind of row, id), earliest first.
  std::mutex due_mu_;
  // What calls have taken from due_ and are settling; settled_ moves when they are done.
  std::set<std::tuple<std::chrono::system_clock::time_point, std::string, std::string>> settling_;
  std::condition_variable settled_;
  std::set<std::tuple<std::chrono::system_clock::time_point, std::string, std::string>> due_;
};

// When something created at created and taking duration comes due.
std::chrono::system_clock::time_point DueAt(const google::protobuf::Timestamp& created,
                                            std::chrono::milliseconds duration);
// A service's workload row (its compose file), or an empty object.
nlohmann::json Workload(World& w, const orbelin::v1::PaasApp& s);
// A deployment's status while under way, from the time passed: queued for the first tenth, so
// a follower sees it running. Reading one writes nothing.
void DeploymentProgress(World& w, nlohmann::json& d);
// Ends the deployment id, which has come due; inside a transaction. Nothing when it has ended.
void SettleDeployment(World& w, const std::string& id);
// Every deployment under way, for World to note when each comes due.
void DeploymentsUnderWay(World& w);

// The two providers the sandbox simulates; every resource starts on the first.
inline constexpr const char* kProviders[] = {"sandbox-a", "sandbox-b"};
// Refuses a provider the sandbox does not simulate (InvalidArgument).
void CheckProvider(const std::string& provider);

// Refuses an empty required text.
void Require(const std::string& value, const char* what);

// Refuses a name the service would not store (InvalidArgument, naming it): longer than 255
// bytes, or holding control characters.
void CheckName(const std::string& name, const char* what);
// The references a new or changed instance makes, checked as the service would: an instance
// type that exists (NotFound) and is active and enabled (FailedPrecondition), an active region,
// an image the caller's app can see. Empty texts are not checked.
void CheckInstanceType(World& w, const std::string& id);
void CheckRegion(World& w, const std::string& id);
void CheckImage(World& w, const Caller& c, const std::string& id);
// An instance of the caller's app that a call may act on or attach something to: NotFound, or
// FailedPrecondition while it is being deleted (nothing may start on it or join it then).
orbelin::v1::Instance LiveInstance(World& w, const Caller& c, const std::string& id);

// JSON records kept in the store.
nlohmann::json LoadJSON(const Row& row);
nlohmann::json LoadJSON(const std::string& data);
std::string Now3339();
// The current instant to the nanosecond. Protobuf's TimeUtil::GetCurrentTime has whole seconds
// only, which made a short operation last until the next second began.
google::protobuf::Timestamp Now();

}  // namespace sandbox
