/*
 * Opens one channel to an API server and turns failed calls on it into orbelin::Error with the
 * text form of Go's gRPC errors. Dial applies the options and builds the stubs, which share that
 * channel. Callers first pass their context through Client::Context, because the call path sends
 * only the metadata the context already holds. Both ways to call, the Call template over a typed
 * stub and CallMethod over a descriptor, run the same steps: InvalidUTF8 on the request,
 * PrepareCall on a fresh ClientContext, then ThrowCallError if the status is not OK.
 */
#include "sdk/client.h"

#include <algorithm>

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include "orbelin/v1/paas.pb.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "sdk/strings.h"
#include "text/quote.h"
#include "text/strings.h"

namespace orbelinsdk {

Option WithToken(std::string token) {
  return [token = std::move(token)](options& o) { o.token = token; };
}

Option WithApp(std::string app) {
  return [app = std::move(app)](options& o) { o.app = app; };
}

Option WithPollInterval(std::chrono::milliseconds every) {
  return [every](options& o) { o.poll = every; };
}

// Adds to a list that Dial applies in order to one credentials pointer, so the last entry that
// assigns it wins.
Option WithInsecure() {
  return [](options& o) {
    o.dialOpt.push_back([](std::shared_ptr<grpc::ChannelCredentials>& creds) {
      creds = grpc::InsecureChannelCredentials();
    });
  };
}

// Options run in the order given, so a later WithToken or WithApp replaces an earlier one.
// Creating the channel does not wait for a connection: a server that is down shows up as a failed
// call, not here.
std::shared_ptr<Client> Client::Dial(const std::string& target, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  // Without this fallback creds would stay null when no option chose the transport.
  if (o.dialOpt.empty()) WithInsecure()(o);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  for (const auto& apply : o.dialOpt) apply(creds);
  // gRPC accepts almost any text and fails later; refuse what can never name a server.
  if (target.empty()) throw orbelin::Error(fmt::format("dial {}: missing address", target));
  // The bytes are read as unsigned so that those of 0x80 and above pass: 0xC3 is 195 here, but as
  // a signed char it would be -61 and count as below the space.
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7F) {
      throw orbelin::Error(fmt::format("dial {}: invalid character in address", target));
    }
  }
  grpc::ChannelArguments args;
  // gRPC's default of 4 MiB fails a whole list for one large member (instances with megabytes
  // of user data); the answer is still bounded.
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  auto conn = grpc::CreateCustomChannel(target, creds, args);
  if (!conn) throw orbelin::Error(fmt::format("dial {}: cannot create the connection", target));
  auto client = std::shared_ptr<Client>(new Client());
  // The channel is kept beside the stubs because CallMethod calls on it directly.
  client->conn_ = conn;
  client->token_ = o.token;
  client->app_ = o.app;
  client->poll_ = o.poll;
  client->Compute = orbelin::v1::ComputeService::NewStub(conn);
  client->Storage = orbelin::v1::StorageService::NewStub(conn);
  client->Operations = orbelin::v1::OperationService::NewStub(conn);
  client->Catalog = orbelin::v1::CatalogService::NewStub(conn);
  client->CatalogAdmin = orbelin::v1::CatalogAdminService::NewStub(conn);
  client->Image = orbelin::v1::ImageService::NewStub(conn);
  client->Network = orbelin::v1::NetworkService::NewStub(conn);
  client->Migration = orbelin::v1::MigrationService::NewStub(conn);
  client->Iam = orbelin::v1::IamService::NewStub(conn);
  return client;
}

// An empty token or app adds no key at all, so the server sees an absent header rather than a
// blank one.
net::Context Client::Context(const net::Context& ctx) const {
  net::Metadata md;
  if (!token_.empty()) md["authorization"] = "Bearer " + token_;
  if (!app_.empty()) md["x-orbelin-app"] = app_;
  return ctx.WithMetadata(std::move(md));
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return fmt::format("Code({})", static_cast<int>(code));
  }
}

// NOT_FOUND with the message "no volume" gives "rpc error: code = NotFound desc = no volume".
orbelin::Error StatusError(const grpc::Status& status) {
  return orbelin::Error(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                    status.error_message()));
}

// Settles the message in two steps before throwing: the context's own words replace gRPC's where
// the context ended the call, then the token is redacted from whatever text is left. The code
// never changes.
void ThrowCallError(const net::Context& ctx, grpc::Status status) {
  std::string err = ctx.Err();
  // gRPC's timer runs on its own clock and may fire a moment before ours; a deadline that is
  // about to pass is ours, so the caller sees the same text either way.
  if (err.empty() && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // With 40 ms left this sleeps those 40 ms and then asks the context again; with 5 s left the
    // timeout is not the context's, and the message received is kept. A deadline already past
    // gives a negative difference and no sleep.
    if (auto deadline = ctx.Deadline(); deadline && *deadline - net::Clock::now() <= std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(*deadline);
      err = ctx.Err();
    }
  }
  // Any other code is a real answer from the call, so a NotFound that arrives just as the context
  // ends keeps its own message.
  if (!err.empty() && (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                       status.error_code() == grpc::StatusCode::CANCELLED)) {
    status = grpc::Status(status.error_code(), err);
  }
  // A server may echo the credential it refused; it is never shown.
  const net::Metadata md = ctx.OutgoingMetadata();
  // The scheme is cut off first, so "Bearer abc" redacts "abc" and also catches a message that
  // repeats the token alone.
  if (auto it = md.find("authorization"); it != md.end()) {
    std::string token = it->second;
    if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);
    status = grpc::Status(status.error_code(), text::Redact(status.error_message(), token));
  }
  throw StatusError(status);
}

template <typename Stub>
Stub& StubOf(const Client& c) {
  using namespace orbelin::v1;
  // The final static_assert depends on Stub, so it fires only when the template is instantiated
  // for a type that no branch handles.
  if constexpr (std::is_same_v<Stub, ComputeService::Stub>) return *c.Compute;
  else if constexpr (std::is_same_v<Stub, StorageService::Stub>) return *c.Storage;
  else if constexpr (std::is_same_v<Stub, OperationService::Stub>) return *c.Operations;
  else if constexpr (std::is_same_v<Stub, CatalogService::Stub>) return *c.Catalog;
  else if constexpr (std::is_same_v<Stub, CatalogAdminService::Stub>) return *c.CatalogAdmin;
  else if constexpr (std::is_same_v<Stub, ImageService::Stub>) return *c.Image;
  else if constexpr (std::is_same_v<Stub, NetworkService::Stub>) return *c.Network;
  else if constexpr (std::is_same_v<Stub, MigrationService::Stub>) return *c.Migration;
  else if constexpr (std::is_same_v<Stub, IamService::Stub>) return *c.Iam;
  else static_assert(sizeof(Stub) == 0, "not a service of the contract");
}
// The header only declares StubOf, so callers link against these instantiations. Another stub
// needs a member of Client, its NewStub in Dial, a branch above and a line here.
template orbelin::v1::ComputeService::Stub& StubOf(const Client&);
template orbelin::v1::StorageService::Stub& StubOf(const Client&);
template orbelin::v1::OperationService::Stub& StubOf(const Client&);
template orbelin::v1::CatalogService::Stub& StubOf(const Client&);
template orbelin::v1::CatalogAdminService::Stub& StubOf(const Client&);
template orbelin::v1::ImageService::Stub& StubOf(const Client&);
template orbelin::v1::NetworkService::Stub& StubOf(const Client&);
template orbelin::v1::MigrationService::Stub& StubOf(const Client&);
template orbelin::v1::IamService::Stub& StubOf(const Client&);

// Runs before anything is sent, so the caller's error can name the offending field.
std::optional<BadText> InvalidUTF8(const google::protobuf::Message& msg) {
  std::optional<BadText> bad;
  // Map entries are messages too: their keys and values are checked.
  ForEachString(
      msg,
      [&bad](const google::protobuf::FieldDescriptor&, const std::string& v, const std::string& path) {
        if (text::ValidUTF8(v)) return true;
        bad = BadText{path, v};
        return false;
      },
      true);
  return bad;
}

namespace {

// gRPC takes only visible ASCII and space in a text metadata value and aborts the process on
// anything else. Name the setting; never show a token.
void CheckMetadata(const std::string& key, const std::string& value) {
  // In "café" the é is the bytes 0xC3 0xA9 in UTF-8, and 0xC3 is refused. Tabs and line breaks
  // fail too, being below 0x20.
  for (unsigned char c : value) {
    if (c >= 0x20 && c <= 0x7E) continue;
    if (key == "authorization") {
      throw orbelin::Error(
          "the access token holds characters that cannot be sent (only visible ASCII is "
          "allowed); sign in again with orbelin login or check ORBELIN_TOKEN");
    }
    if (key == "x-orbelin-app") {
      throw orbelin::Error(fmt::format(
          "app {} holds characters that cannot be sent (only visible ASCII is allowed); check "
          "--app, ORBELIN_APP or the app chosen with orbelin app use",
          text::Quote(value)));
    }
    // For other keys the message names the key alone, since the value may be private.
    throw orbelin::Error(fmt::format("call metadata {} holds characters that cannot be sent", key));
  }
}

}  // namespace

// Must run before the call starts, as the deadline and metadata are read then. A ClientContext
// serves a single call, so each call prepares its own.
void PrepareCall(const net::Context& ctx, grpc::ClientContext& call) {
  // An end that is not a cancellation is reported as DeadlineExceeded, with the context's own text
  // as the description.
  if (const orbelin::Error* done = ctx.Done()) {
    throw StatusError(grpc::Status(orbelin::Is(*done, net::ErrCanceled())
                                       ? grpc::StatusCode::CANCELLED
                                       : grpc::StatusCode::DEADLINE_EXCEEDED,
                                   done->what()));
  }
  // With no deadline set, gRPC lets the call wait without limit.
  if (auto deadline = ctx.Deadline()) call.set_deadline(*deadline);
  for (const auto& [key, value] : ctx.OutgoingMetadata()) {
    CheckMetadata(key, value);
    call.AddMetadata(key, value);
  }
}

// For a method known only at run time, including one whose service has no stub in Client. The
// method must be unary, and request and answer must be of its input and output types; answer is
// meaningful only when this returns without throwing.
void Client::CallMethod(const net::Context& ctx, const google::protobuf::MethodDescriptor& m,
                        const google::protobuf::Message& request,
                        google::protobuf::Message* answer) const {
  if (auto bad = InvalidUTF8(request)) {
    throw orbelin::Error("field " + bad->field + " of the request is not valid UTF-8");
  }
  grpc::ClientContext call;
  PrepareCall(ctx, call);
  // Gives, for example, "/orbelin.v1.OperationService/GetOperation". RpcMethod keeps only the
  // pointer to this text, so path has to outlive rpc.
  const std::string path = "/" + m.service()->full_name() + "/" + m.name();
  const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  // What the generated stubs do, with the messages as their common base.
  grpc::Status status =
      grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message,
                                        grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          conn_.get(), rpc, &call, request, answer);
  if (!status.ok()) ThrowCallError(ctx, std::move(status));
}

// The descriptors belong to protobuf's generated pool and last as long as the process; callers
// must not delete them. A further contract file has to be listed here for its methods to appear.
std::vector<const google::protobuf::MethodDescriptor*> Procedures() {
  // One message of each file of the contract: naming it links the file's descriptor in.
  const google::protobuf::FileDescriptor* files[] = {
      orbelin::v1::ListInstanceTypesRequest::descriptor()->file(),
      orbelin::v1::ListProviderInventoryRequest::descriptor()->file(),
      orbelin::v1::GetInstanceRequest::descriptor()->file(),
      orbelin::v1::ListAppsRequest::descriptor()->file(),
      orbelin::v1::GetImageRequest::descriptor()->file(),
      orbelin::v1::GetMigrationRequest::descriptor()->file(),
      orbelin::v1::GetFirewallRequest::descriptor()->file(),
      orbelin::v1::GetOperationRequest::descriptor()->file(),
      orbelin::v1::ListPaasKindsRequest::descriptor()->file(),
      orbelin::v1::GetVolumeRequest::descriptor()->file(),
  };
  std::vector<const google::protobuf::MethodDescriptor*> out;
  for (const auto* file : files) {
    for (int i = 0; i < file->service_count(); ++i) {
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        out.push_back(file->service(i)->method(j));
      }
    }
  }
  // Sorting by full name makes the result independent of the order of the array:
  // CatalogAdminService's methods come before CatalogService's, as 'A' sorts before 'S'.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return a->full_name() < b->full_name();
  });
  return out;
}

}  // namespace orbelinsdk
