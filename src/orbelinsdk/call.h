// Calling one procedure of the API: the light header command files include instead of the
// client with all nine services. A caller includes the generated header of the one service it
// calls; the stub is picked from the method pointer's type.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"

namespace orbelinsdk {

class Client;

// The client's stub of the service that Stub belongs to: one of Services (sdk/client.h), for
// which client.cc makes it.
template <typename Stub>
Stub& StubOf(const Client& client);

// Whether a procedure (or its request type) only reads (sdk/client.h).
bool ReadOnly(std::string_view name);

// Error of a failed call: "rpc error: code = <Name> desc = <message>". A call refused with
// Unavailable (a transient fault: the server is away, overloaded or restarting) wraps
// ErrUnavailable, so a caller that may try again can tell it with Is.
orbelin::Error StatusError(const grpc::Status& status);
const orbelin::Error& ErrUnavailable();
// The sentinel every failed call's error wraps: one per status code, so that a caller tells
// NotFound or PermissionDenied from the rest with Is (or StatusCodeOf), not from the text.
const orbelin::Error& ErrStatus(grpc::StatusCode code);
// The status code a failed call's error wraps; none for an error of another kind.
std::optional<grpc::StatusCode> StatusCodeOf(const orbelin::Error& e);
// What WaitForOperation's "operation %s failed: %s" wraps: the operation itself failed.
const orbelin::Error& ErrOperationFailed();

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

// The error of a failed status; an ended ctx is reported in the words the context uses. For a
// write (request_type is not ReadOnly, sdk/client.h) that may have reached the server (cut
// off after it was sent, or no answer in time) the error wraps net::ErrInDoubt(). A procedure's
// own name ("CreateInstance") serves as well as its request type's.
// call: the call's context, whose answer's x-request-id (initial metadata) the error keeps.
[[noreturn]] void ThrowCallError(const net::Context& ctx, grpc::Status status,
                                 const std::string& request_type = "",
                                 const grpc::ClientContext* call = nullptr);

// Calls one unary procedure of a stub with ctx and returns the answer; throws StatusError.
//   auto op = orbelinsdk::Call(ctx, client->StubFor<OperationService::Stub>(),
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
  if (!status.ok()) ThrowCallError(ctx, std::move(status), Request::descriptor()->name(), &call);
  return response;
}

// Client::Connect, for callers that see the client's declaration only.
void Connect(const Client& client, const net::Context& ctx);

// The same, with the stub taken from the client by the method's service, after the client's
// first connection is made (Client::Connect).
template <typename Stub, typename Request, typename Response>
Response Call(const net::Context& ctx, const Client& client,
              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              const Request& request) {
  Connect(client, ctx);
  return Call(ctx, StubOf<Stub>(client), method, request);
}

// A list procedure that pages: its request has a PageRequest `page`, its answer a ListMeta `meta`.
template <typename Request, typename Response>
concept Paged = requires(Request& r, const Response& a) {
  r.mutable_page()->set_page_token(std::string());
  { a.meta().next_page_token() } -> std::convertible_to<std::string>;
};

// The most pages one list follows: past it the server is taken to be looping.
inline constexpr int kMaxPages = 10000;

// The items of a list answer (its one repeated message field besides paging): how many there
// are, and the first n kept. An answer without such a field counts 0 and is left alone.
int ItemCount(const google::protobuf::Message& answer);
void KeepItems(google::protobuf::Message& answer, int64_t n);

// What one list may hold: a longer page token, or more memory in all (what the parsed answers
// take, which for tiny items is a hundred times their size on the wire), is taken to be a
// faulty or hostile server, which would otherwise make the list grow until memory runs out.
inline constexpr size_t kMaxPageToken = 8 << 10;
inline constexpr size_t kMaxListBytes = 256 << 20;

// What the texts of a list's pages held on the wire (every text field, nested ones and map
// entries too): whether any holds a line feed or a tab, and whether any a backslash. A text
// printer has nothing to escape in a list whose texts hold neither.
struct TextMarks {
  bool breaks = false;
  bool backslashes = false;
};

// The pages one list has read: refuses a token seen before, a token longer than kMaxPageToken,
// the page past kMaxPages and answers adding up to more than kMaxListBytes, so a faulty server
// ends the command instead of looping or filling memory. Tokens are kept as hashes.
class PageTokens {
 public:
  // Counts what one answer takes in memory once parsed.
  void Read(size_t bytes);
  // Before an answer is parsed: refuses one that would pass the bound once parsed.
  void Admit(size_t bytes) const;
  // Before the next page is asked for with token.
  void Follow(const std::string& token);
  // What the pages' texts held, as CallPage found them.
  TextMarks& Marks() { return marks_; }

 private:
  std::set<size_t> seen_;
  size_t bytes_ = 0;
  TextMarks marks_;
};

// The largest page the contract lets a list ask for: pages after the first ask for it (or for
// what a limit still needs), so a long list takes few round trips.
inline constexpr int kLargestPage = 1000;

// Calls a list procedure and follows its pages: the first request goes as given, then while
// the answer names a next page (and fewer than limit items are in, limit 0 meaning all), the
// same request again with that page token and a page size of kLargestPage, or of the items the
// limit still needs when that is less. The answer holds the items of every page, at most
// limit of them, and the meta of the last page read (its next_page_token empty when the list
// was read to its end).
// Calls one page of the list procedure whose request and answer types these are. The answer's
// bytes are held against what tokens still allows before any is parsed (an empty item is 2
// bytes on the wire and hundreds parsed), so a hostile page ends the call without taking the
// memory; then the parsed answer is counted. Makes the client's first connection first
// (Client::Connect). Throws as Call does.
void CallPage(const net::Context& ctx, const Client& client,
              const google::protobuf::Message& request, google::protobuf::Message* answer,
              PageTokens& tokens);

template <typename Stub, typename Request, typename Response>
requires Paged<Request, Response> Response
CallAll(const net::Context& ctx, const Client& client,
        grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*), Request request,
        int64_t limit = 0, TextMarks* marks = nullptr) {
  PageTokens tokens;
  Response all;
  CallPage(ctx, client, request, &all, tokens);
  std::string token = all.meta().next_page_token();
  while (!token.empty() && (limit <= 0 || ItemCount(all) < limit)) {
    tokens.Follow(token);
    request.mutable_page()->set_page_token(token);
    int64_t size = kLargestPage;
    if (limit > 0) size = std::min<int64_t>(size, limit - ItemCount(all));
    request.mutable_page()->set_page_size(static_cast<int32_t>(size));
    Response next;
    CallPage(ctx, client, request, &next, tokens);
    token = next.meta().next_page_token();
    all.MergeFrom(next);
  }
  // A merge keeps a token where the last page has none.
  all.mutable_meta()->set_next_page_token(token);
  if (limit > 0) KeepItems(all, limit);
  if (marks != nullptr) *marks = tokens.Marks();
  return all;
}

}  // namespace orbelinsdk
