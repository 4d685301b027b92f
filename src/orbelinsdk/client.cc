#include "orbelinsdk/client.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <type_traits>

#include "base/file.h"
#include "net/http.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelinsdk/strings.h"
#include "text/controls.h"
#include "text/quote.h"
#include "text/strings.h"
#include "wire/contract.h"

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

Option WithInsecure() {
  return [](options& o) {
    o.dialOpt.push_back([](std::shared_ptr<grpc::ChannelCredentials>& creds) {
      creds = grpc::InsecureChannelCredentials();
    });
  };
}

Option WithCAFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ca_file = path; };
}

Option WithUnreachableHint(std::string named_by, std::string when_refused) {
  return [named_by = std::move(named_by), when_refused = std::move(when_refused)](options& o) {
    o.named_by = named_by;
    o.when_refused = when_refused;
  };
}

Target ParseTarget(const std::string& target) {
  // gRPC accepts almost any text and fails later; refuse what can never name a server.
  if (target.empty()) throw orbelin::Error(fmt::format("dial {}: missing address", target));
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7F) {
      throw orbelin::Error(fmt::format("dial {}: invalid character in address", target));
    }
  }
  constexpr std::string_view kHTTPS = "https://";
  if (target.rfind(kHTTPS, 0) != 0) return Target{target, false};
  std::string rest = target.substr(kHTTPS.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) {
    throw orbelin::Error(
        fmt::format("dial {}: a TLS address is https://host or https://host:port", target));
  }
  // host, host:port, [v6], [v6]:port, or a bare IPv6 address.
  std::string host = rest, port = "443";
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
      throw orbelin::Error(fmt::format("dial {}: invalid IPv6 address", target));
    }
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) port = rest.substr(close + 2);
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    host = rest.substr(0, rest.find(':'));
    port = rest.substr(rest.find(':') + 1);
  } else if (rest.find(':') != std::string::npos) {
    host = "[" + rest + "]";
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) == 0 || std::stoi(port) > 65535) {
    throw orbelin::Error(fmt::format("dial {}: invalid port {}", target, text::Quote(port)));
  }
  if (host.empty() || host == "[]") {
    throw orbelin::Error(fmt::format("dial {}: missing host", target));
  }
  return Target{host + ":" + port, true};
}

bool ReadOnly(std::string_view name) { return wire::ReadOnly(name); }

// Written at build time from the contract (tools/contract_tables.cc).
extern const char kRetryServiceConfig[];

std::string RetryServiceConfig() { return kRetryServiceConfig; }

namespace {

// The system's trust store as one PEM text, where the system keeps one.
std::string SystemRoots() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    try {
      return orbelin::ReadFile(path, 16 << 20, "too large", true);
    } catch (const orbelin::Error&) {
    }
  }
  return "";
}

std::shared_ptr<grpc::ChannelCredentials> TLSCredentials(const std::string& ca_file) {
  grpc::SslCredentialsOptions tls;
  if (!ca_file.empty()) {
    std::string extra = orbelin::ReadFile(
        ca_file, 1 << 20, fmt::format("read {}: larger than 1 MiB (ORBELIN_CA_FILE)", ca_file),
        true);
    if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      throw orbelin::Error(fmt::format(
          "{} holds no PEM certificate (ORBELIN_CA_FILE names the authority to trust)", ca_file));
    }
    tls.pem_root_certs = SystemRoots() + "\n" + extra;
  } else {
    // Empty leaves gRPC's default roots; the system's store is what users expect.
    tls.pem_root_certs = SystemRoots();
  }
  return grpc::SslCredentials(tls);
}

}  // namespace

namespace {

// The request trace's line of each call (net::Trace): the procedure, the address, the status,
// how long it took with its retries, and the service's request id. No metadata and no message
// is written: the token and the requests' secrets stay out of it.
class TraceCall final : public grpc::experimental::Interceptor {
 public:
  TraceCall(grpc::experimental::ClientRpcInfo* info, std::string address)
      : method_(info->method()),
        address_(std::move(address)),
        start_(std::chrono::steady_clock::now()) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      if (auto* md = methods->GetRecvInitialMetadata()) Note(*md);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      if (auto* md = methods->GetRecvTrailingMetadata()) Note(*md);
      const grpc::Status* status = methods->GetRecvStatus();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
              .count();
      net::Trace(fmt::format("grpc {} {} {} {:.1f}ms{}", method_, address_,
                             status != nullptr ? wire::CodeName(status->error_code()) : "?", ms,
                             id_.empty() ? "" : " request-id=" + id_));
    }
    methods->Proceed();
  }

 private:
  void Note(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
    if (auto it = md.find("x-request-id"); it != md.end() && id_.empty()) {
      id_ = std::string(it->second.data(), std::min<size_t>(it->second.size(), 128));
    }
  }
  std::string method_, address_, id_;
  std::chrono::steady_clock::time_point start_;
};

class TraceFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TraceFactory(std::string address) : address_(std::move(address)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new TraceCall(info, address_);
  }

 private:
  std::string address_;
};

}  // namespace

std::shared_ptr<Client> Client::Dial(const std::string& target, const std::vector<Option>& opts) {
  // The library's own log lines ("E1216 ... Handshake failed") would reach standard error
  // before our message, which says the same in plain words. GRPC_VERBOSITY, set by someone
  // debugging the transport, keeps them.
  static const bool quiet = [] {
    if (orbelin::Getenv("GRPC_VERBOSITY").empty()) gpr_set_log_function([](gpr_log_func_args*) {});
    return true;
  }();
  (void)quiet;
  options o;
  for (const Option& opt : opts) opt(o);
  const Target where = ParseTarget(target);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  bool tls = where.tls;
  if (o.dialOpt.empty()) {
    creds = tls ? TLSCredentials(o.ca_file) : grpc::InsecureChannelCredentials();
  } else {
    for (const auto& apply : o.dialOpt) apply(creds);
    tls = false;
  }
  // The last user of the library to go runs grpc_shutdown, which joins gRPC's executor thread;
  // one with a timer pending waits it out (10 s after a large answer). One reference held until
  // the process ends keeps the command's end from being the last.
  static const bool kept_for_the_process = [] {
    grpc_init();
    return true;
  }();
  (void)kept_for_the_process;
  grpc::ChannelArguments args;
  // gRPC's default of 4 MiB fails a whole list for one large member (instances with megabytes
  // of user data); the answer is still bounded.
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  args.SetServiceConfigJSON(RetryServiceConfig());
  std::shared_ptr<grpc::Channel> conn;
  if (net::TraceLevel() > 0) {
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> trace;
    trace.push_back(std::make_unique<TraceFactory>(where.address));
    conn = grpc::experimental::CreateCustomChannelWithInterceptors(where.address, creds, args,
                                                                   std::move(trace));
  } else {
    conn = grpc::CreateCustomChannel(where.address, creds, args);
  }
  if (!conn) throw orbelin::Error(fmt::format("dial {}: cannot create the connection", target));
  auto client = std::shared_ptr<Client>(new Client());
  client->conn_ = conn;
  client->address_ = where.address;
  client->creds_ = creds;
  client->named_by_ = o.named_by;
  client->when_refused_ = o.when_refused;
  client->token_ = o.token;
  client->app_ = o.app;
  client->tls_ = tls;
  client->poll_ = o.poll;
  StubsOf<Services>::Make(client->stubs_, conn);
  return client;
}

namespace {

// The state a channel reaches from its first try to connect: ready, failed, or (when ctx ends
// first) whatever it was then.
grpc_connectivity_state FirstState(grpc::Channel& channel, const net::Context& ctx) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN && ctx.Done() == nullptr) {
    // In slices, so that a cancelled context is seen soon.
    auto until = net::Clock::now() + std::chrono::milliseconds(100);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    channel.WaitForStateChange(state, until);
    state = channel.GetState(true);
  }
  return state;
}

}  // namespace

void Connect(const Client& client, const net::Context& ctx) { client.Connect(ctx); }

void Client::Connect(const net::Context& ctx) const {
  if (connected_.load()) return;
  const grpc_connectivity_state state = FirstState(*conn_, ctx);
  if (state == GRPC_CHANNEL_READY) {
    connected_ = true;
    return;
  }
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) return;  // ctx ended: the call says so
  // The channel knows that it failed but not why. A second channel without retries, same
  // address and credentials, asks a procedure no server has: where no connection can be made
  // it fails at once with the connection's own error, and nothing is sent.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto probe = grpc::CreateCustomChannel(address_, creds_, args);
  if (FirstState(*probe, ctx) == GRPC_CHANNEL_READY) return;  // it came up meanwhile
  grpc::ClientContext call;
  if (auto deadline = ctx.Deadline()) call.set_deadline(*deadline);
  const grpc::internal::RpcMethod rpc("/orbelin.v1.Probe/Connect",
                                      grpc::internal::RpcMethod::NORMAL_RPC);
  google::protobuf::Empty request, answer;
  grpc::Status status =
      grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message,
                                        grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          probe.get(), rpc, &call, request, &answer);
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return;  // it answered after all
  const std::string& why = status.error_message();
  const std::string where = address_ + (named_by_.empty() ? "" : ", the address of " + named_by_);
  std::string line;
  if (const std::string tls = net::ExplainTLS(why); !tls.empty()) {
    line = fmt::format("{} ({}): {}", tls, where, why);
  } else if (why.find("Connection refused") != std::string::npos) {
    line = fmt::format("connection refused: nothing listens at {}", where);
    if (!when_refused_.empty()) line += "; " + when_refused_;
  } else {
    line = fmt::format("cannot connect to {}: {}", where, why);
  }
  throw StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, line));
}

net::Context Client::Context(const net::Context& ctx) const {
  net::Metadata md;
  if (!token_.empty()) md["authorization"] = "Bearer " + token_;
  if (!app_.empty()) md["x-orbelin-app"] = app_;
  return ctx.WithMetadata(std::move(md));
}

const orbelin::Error& ErrStatus(grpc::StatusCode code) {
  static const std::vector<orbelin::Error> sentinels = [] {
    std::vector<orbelin::Error> all;
    for (int c = 0; c <= grpc::StatusCode::UNAUTHENTICATED; ++c) {
      all.push_back(orbelin::Error::Sentinel(wire::CodeName(static_cast<grpc::StatusCode>(c))));
    }
    return all;
  }();
  const auto at = static_cast<size_t>(code);
  return at < sentinels.size() ? sentinels[at] : sentinels[grpc::StatusCode::UNKNOWN];
}

const orbelin::Error& ErrUnavailable() { return ErrStatus(grpc::StatusCode::UNAVAILABLE); }

std::optional<grpc::StatusCode> StatusCodeOf(const orbelin::Error& e) {
  for (int c = 1; c <= grpc::StatusCode::UNAUTHENTICATED; ++c) {
    const auto code = static_cast<grpc::StatusCode>(c);
    if (orbelin::Is(e, ErrStatus(code))) return code;
  }
  return std::nullopt;
}

orbelin::Error StatusError(const grpc::Status& status) {
  // The server's words stay on one line: a line feed in them must not pass for a row of output.
  std::string line =
      fmt::format("rpc error: code = {} desc = {}", wire::CodeName(status.error_code()),
                  text::EscapeLineBreaks(status.error_message()));
  return orbelin::Error(std::move(line), ErrStatus(status.error_code()));
}

// The error of a failed status, without the answer's request id.
[[noreturn]] void throwCallError(const net::Context& ctx, grpc::Status status,
                                 const std::string& request_type);

void ThrowCallError(const net::Context& ctx, grpc::Status status, const std::string& request_type,
                    const grpc::ClientContext* call) {
  std::string request_id;
  if (call != nullptr) {
    // In the answer's headers, or (a failure, which a retry may follow) its trailers.
    for (const auto* md : {&call->GetServerInitialMetadata(), &call->GetServerTrailingMetadata()}) {
      if (auto it = md->find("x-request-id"); it != md->end() && request_id.empty()) {
        // Bounded and printable: it goes to a terminal and into JSON.
        request_id = text::EscapeControls(
            std::string(it->second.data(), std::min<size_t>(it->second.size(), 128)));
      }
    }
  }
  try {
    throwCallError(ctx, std::move(status), request_type);
  } catch (orbelin::Error& e) {
    e.SetRequestID(request_id);
    throw;
  }
}

void throwCallError(const net::Context& ctx, grpc::Status status, const std::string& request_type) {
  const bool write = !request_type.empty() && !ReadOnly(request_type);
  // Refused before anything went out: gRPC found no connection to send on.
  const bool unsent =
      status.error_message().find("failed to connect to all addresses") != std::string::npos ||
      status.error_message().find("DNS resolution failed") != std::string::npos;
  const bool in_doubt = write && !unsent &&
                        (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED);
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    if (const std::string why = net::ExplainTLS(status.error_message()); !why.empty()) {
      status = grpc::Status(status.error_code(), why + ": " + status.error_message());
    }
  }
  std::string err = ctx.Err();
  // gRPC's timer runs on its own clock and may fire a moment before ours; a deadline that is
  // about to pass is ours, so the caller sees the same text either way.
  if (err.empty() && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto deadline = ctx.Deadline();
        deadline && *deadline - net::Clock::now() <= std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(*deadline);
      err = ctx.Err();
    }
  }
  if (!err.empty() && (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                       status.error_code() == grpc::StatusCode::CANCELLED)) {
    status = grpc::Status(status.error_code(), err);
  }
  // A server may echo the credential it refused; it is never shown.
  const net::Metadata md = ctx.OutgoingMetadata();
  if (auto it = md.find("authorization"); it != md.end()) {
    std::string token = it->second;
    if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);
    status = grpc::Status(status.error_code(), text::Redact(status.error_message(), token));
  }
  if (in_doubt) {
    const orbelin::Error error = StatusError(status);
    throw orbelin::Error(error.what(), orbelin::Error::Also(net::ErrInDoubt(), error));
  }
  throw StatusError(status);
}

std::optional<BadText> InvalidUTF8(const google::protobuf::Message& msg) {
  std::optional<BadText> bad;
  // Map entries are messages too: their keys and values are checked.
  ForEachString(
      msg,
      [&bad](const google::protobuf::FieldDescriptor&, const std::string& v,
             const std::string& path) {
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
    throw orbelin::Error(fmt::format("call metadata {} holds characters that cannot be sent", key));
  }
}

}  // namespace

void PrepareCall(const net::Context& ctx, grpc::ClientContext& call) {
  if (const orbelin::Error* done = ctx.Done()) {
    throw StatusError(grpc::Status(orbelin::Is(*done, net::ErrCanceled())
                                       ? grpc::StatusCode::CANCELLED
                                       : grpc::StatusCode::DEADLINE_EXCEEDED,
                                   done->what()));
  }
  if (auto deadline = ctx.Deadline()) call.set_deadline(*deadline);
  for (const auto& [key, value] : ctx.OutgoingMetadata()) {
    CheckMetadata(key, value);
    call.AddMetadata(key, value);
  }
}

namespace {

// One unary call of procedure m as the generated stubs make it, with the messages as their
// common base; Answer is a message or, to look at the bytes before parsing, a grpc::ByteBuffer.
template <typename Answer>
void Unary(grpc::ChannelInterface* channel, const net::Context& ctx,
           const google::protobuf::MethodDescriptor& m, const google::protobuf::Message& request,
           Answer* answer) {
  if (auto bad = InvalidUTF8(request)) {
    throw orbelin::Error("field " + bad->field + " of the request is not valid UTF-8");
  }
  grpc::ClientContext call;
  PrepareCall(ctx, call);
  const std::string path = "/" + m.service()->full_name() + "/" + m.name();
  const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  using Base = std::conditional_t<std::is_same_v<Answer, grpc::ByteBuffer>, grpc::ByteBuffer,
                                  grpc::protobuf::MessageLite>;
  grpc::Status status = grpc::internal::BlockingUnaryCall<google::protobuf::Message, Answer,
                                                          grpc::protobuf::MessageLite, Base>(
      channel, rpc, &call, request, answer);
  // The procedure's own name tells a read (Get..., List...) from a write.
  if (!status.ok()) ThrowCallError(ctx, std::move(status), m.name(), &call);
}

}  // namespace

void Client::CallMethod(const net::Context& ctx, const google::protobuf::MethodDescriptor& m,
                        const google::protobuf::Message& request,
                        google::protobuf::Message* answer) const {
  Connect(ctx);
  Unary(conn_.get(), ctx, m, request, answer);
}

namespace {

// The repeated message field that holds a list answer's items, or null.
const google::protobuf::FieldDescriptor* ItemsField(const google::protobuf::Message& answer) {
  const auto* desc = answer.GetDescriptor();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (f->is_repeated() && f->message_type() != nullptr && !f->is_map()) return f;
  }
  return nullptr;
}

}  // namespace

int ItemCount(const google::protobuf::Message& answer) {
  const auto* items = ItemsField(answer);
  return items == nullptr ? 0 : answer.GetReflection()->FieldSize(answer, items);
}

void KeepItems(google::protobuf::Message& answer, int64_t n) {
  const auto* items = ItemsField(answer);
  if (items == nullptr) return;
  const auto* refl = answer.GetReflection();
  while (refl->FieldSize(answer, items) > n) refl->RemoveLast(&answer, items);
}

void PageTokens::Admit(size_t bytes) const {
  if (bytes_ + bytes > kMaxListBytes) {
    throw orbelin::Error(fmt::format(
        "the list's answers pass {} MiB in memory; stopped reading it, which is incomplete",
        kMaxListBytes >> 20));
  }
}

namespace {

// The procedure of the contract that takes request and answers with answer's type.
const google::protobuf::MethodDescriptor& ListMethod(const google::protobuf::Message& request,
                                                     const google::protobuf::Message& answer) {
  const auto* file = request.GetDescriptor()->file();
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* service = file->service(i);
    for (int j = 0; j < service->method_count(); ++j) {
      const auto* m = service->method(j);
      if (m->input_type() == request.GetDescriptor() &&
          m->output_type() == answer.GetDescriptor()) {
        return *m;
      }
    }
  }
  throw orbelin::Error("no procedure takes " + request.GetDescriptor()->full_name());
}

// What a message's wire bytes take once parsed, at least, found from the bytes alone (before
// the parse, and without walking the parsed records): the bytes, and for every message in them
// (items, nested records, map entries) its own object and the pointer that holds it. Deeper
// than the parser goes, the rest is left to the parse to refuse. On the way it notes in marks
// what the texts hold (what is not looked into counts as holding anything).
class HeldOnceParsed {
 public:
  HeldOnceParsed(const google::protobuf::Message& answer, TextMarks& marks)
      : factory_(answer.GetReflection()->GetMessageFactory()), marks_(marks) {}

  size_t Of(const std::string& wire, const google::protobuf::Descriptor* type) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                              static_cast<int>(wire.size()));
    return wire.size() + Walk(in, type, 0);
  }

 private:
  static constexpr int kDeepest = 100;  // the parser's own recursion limit

  size_t Walk(google::protobuf::io::CodedInputStream& in, const google::protobuf::Descriptor* type,
              int depth) {
    using google::protobuf::FieldDescriptor;
    using google::protobuf::internal::WireFormatLite;
    size_t held = 0;
    while (const uint32_t tag = in.ReadTag()) {
      const auto* f =
          type->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
      const bool delimited =
          WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      uint32_t length = 0;
      if (f != nullptr && delimited && f->type() == FieldDescriptor::TYPE_STRING &&
          in.ReadVarint32(&length)) {
        Mark(in, length);
        if (!in.Skip(static_cast<int>(length))) break;
        continue;
      }
      if (f != nullptr && f->message_type() != nullptr && delimited) {
        if (depth >= kDeepest) {
          marks_ = {true, true};  // not looked into: taken to hold anything
        } else if (in.ReadVarint32(&length)) {
          const auto limit = in.PushLimit(static_cast<int>(length));
          held += ObjectSize(f->message_type()) + sizeof(void*) +
                  Walk(in, f->message_type(), depth + 1);
          in.PopLimit(limit);
          continue;
        }
      }
      if (!WireFormatLite::SkipField(&in, tag)) break;  // the parse says what is wrong
    }
    return held;
  }

  // Notes what the text of length bytes at the stream's place holds.
  void Mark(google::protobuf::io::CodedInputStream& in, uint32_t length) {
    const void* data = nullptr;
    int size = 0;
    if (!in.GetDirectBufferPointer(&data, &size) || static_cast<uint32_t>(size) < length) {
      marks_ = {true, true};
      return;
    }
    // One pass over the bytes through a table: find_first_of would search the set for every
    // byte of the text.
    static const std::array<uint8_t, 256> kMark = [] {
      std::array<uint8_t, 256> t{};
      for (const char c : text::kLineBreaks) t[static_cast<unsigned char>(c)] = 1;
      t['\\'] = 2;
      return t;
    }();
    uint8_t seen = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    for (const unsigned char* end = p + length; p != end; ++p) seen |= kMark[*p];
    marks_.breaks = marks_.breaks || (seen & 1) != 0;
    marks_.backslashes = marks_.backslashes || (seen & 2) != 0;
  }

  size_t ObjectSize(const google::protobuf::Descriptor* type) {
    auto [it, added] = sizes_.try_emplace(type, 0);
    if (added) {
      const google::protobuf::Message* prototype = factory_->GetPrototype(type);
      it->second = prototype != nullptr ? prototype->SpaceUsedLong() : 0;
    }
    return it->second;
  }

  google::protobuf::MessageFactory* factory_;
  TextMarks& marks_;
  std::unordered_map<const google::protobuf::Descriptor*, size_t> sizes_;
};

}  // namespace

void CallPage(const net::Context& ctx, const Client& client,
              const google::protobuf::Message& request, google::protobuf::Message* answer,
              PageTokens& tokens) {
  client.Connect(ctx);
  const google::protobuf::MethodDescriptor& m = ListMethod(request, *answer);
  grpc::ByteBuffer raw;
  Unary(client.conn_.get(), ctx, m, request, &raw);
  std::vector<grpc::Slice> slices;
  if (!raw.Dump(&slices).ok()) {
    throw orbelin::Error("the answer to " + m.full_name() + " cannot be read");
  }
  raw.Clear();
  std::string wire;
  for (const grpc::Slice& s : slices)
    wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
  slices.clear();
  const size_t held = HeldOnceParsed(*answer, tokens.Marks()).Of(wire, answer->GetDescriptor());
  tokens.Admit(held);
  if (!answer->ParseFromString(wire)) {
    ThrowCallError(ctx, grpc::Status(grpc::StatusCode::INTERNAL, "the answer does not parse"),
                   m.name());
  }
  tokens.Read(held);
}

void PageTokens::Read(size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > kMaxListBytes) {
    throw orbelin::Error(fmt::format(
        "the list's answers pass {} MiB in memory; stopped reading it, which is incomplete",
        kMaxListBytes >> 20));
  }
}

void PageTokens::Follow(const std::string& token) {
  if (token.size() > kMaxPageToken) {
    throw orbelin::Error(
        fmt::format("the server sent a page token of {} bytes (at most {} are taken); stopped "
                    "reading the list, which is incomplete",
                    token.size(), kMaxPageToken));
  }
  if (!seen_.insert(std::hash<std::string>{}(token)).second) {
    throw orbelin::Error(fmt::format(
        "the server sent page token {} a second time; stopped reading the list, which is "
        "incomplete",
        text::Quote(token)));
  }
  if (seen_.size() >= static_cast<size_t>(kMaxPages)) {
    throw orbelin::Error(fmt::format(
        "the list goes on past {} pages; stopped reading it, as the server seems to loop",
        kMaxPages));
  }
}

template <typename Stub>
Stub& StubOf(const Client& c) {
  return c.StubFor<Stub>();
}

// StubOf made here for each service of Services, where callers of Call (sdk/call.h) find it:
// an explicitly instantiated class's members are all made, and this one's takes each one's
// address.
template <typename List>
struct MadeStubs;
template <typename... S>
struct MadeStubs<ServiceList<S...>> {
  static std::vector<void*> Addresses() {
    return {reinterpret_cast<void*>(&StubOf<typename S::Stub>)...};
  }
};
template struct MadeStubs<Services>;

}  // namespace orbelinsdk
