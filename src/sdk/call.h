// Calling one procedure of the API: the light header command files include instead of the
// client with all nine services. A caller includes the generated header of the one service it
// calls; the stub is picked from the method pointer's type.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "net/context.h"

namespace orbelinsdk {

class Client;

// The client's stub of the service that Stub belongs to. Defined (explicitly instantiated) in
// client.cc for the nine services' stubs only.
template <typename Stub>
Stub& StubOf(const Client& client);

// Error of a failed call: "rpc error: code = <Name> desc = <message>".
orbelin::Error StatusError(const grpc::Status& status);
// Go's name of a status code: "Unavailable", "DeadlineExceeded", "NotFound", "Code(17)".
std::string CodeName(grpc::StatusCode code);

// Prepares a grpc::ClientContext from ctx: deadline and outgoing metadata. Throws the gRPC-form
// error when ctx has already ended, as a call on an ended context fails, and refuses metadata
// values that gRPC would reject.
void PrepareCall(const net::Context& ctx, grpc::ClientContext& call);

// A text field of the message (nested ones included) that is not valid UTF-8, which protobuf
// refuses to send: its path ("instance.name") and value, or nullopt when all are valid.
struct BadText {
  std::string field;
  std::string value;
};
std::optional<BadText> InvalidUTF8(const google::protobuf::Message& msg);

// The error of a failed status; an ended ctx is reported in the words the context uses.
[[noreturn]] void ThrowCallError(const net::Context& ctx, grpc::Status status);

// Calls one unary procedure of a stub with ctx and returns the answer; throws StatusError.
//   auto op = orbelinsdk::Call(ctx, *client->Operations,
//                              &orbelin::v1::OperationService::Stub::GetOperation, req);
template <typename Stub, typename Request, typename Response>
Response Call(const net::Context& ctx, Stub& stub,
              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              const Request& request) {
  if (auto bad = InvalidUTF8(request)) {
    throw orbelin::Error("field " + bad->field + " of the request is not valid UTF-8");
  }
  grpc::ClientContext call;
  PrepareCall(ctx, call);
  Response response;
  grpc::Status status = (stub.*method)(&call, request, &response);
  if (!status.ok()) ThrowCallError(ctx, std::move(status));
  return response;
}

// The same, with the stub taken from the client by the method's service.
template <typename Stub, typename Request, typename Response>
Response Call(const net::Context& ctx, const Client& client,
              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              const Request& request) {
  return Call(ctx, StubOf<Stub>(client), method, request);
}

}  // namespace orbelinsdk
