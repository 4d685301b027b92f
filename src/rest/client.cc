/*
 * Performs the REST operations over HTTP and turns refusals and failures into exceptions. An
 * operation builds its path and, where needed, a JSON body, then calls Do with a decoder that
 * fills a local variable, returned once Do comes back. Do runs the write check, sets the headers,
 * sends, repeats a GET on transient faults, and only then judges the status and reads the body. A
 * request stores nothing on the client.
 */
#include "rest/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text/controls.h"
#include "text/json.h"
#include "text/json_reader.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/timefmt.h"

namespace rest {
namespace {

using nlohmann::json;
using namespace decode;

// JSONString quotes the name, so a quote mark inside it cannot end the string early: acme gives
// {"name":"acme"}.
std::string RenameBody(const std::string& name) {
  return "{\"name\":" + text::JSONString(name) + "}";
}

}  // namespace

// The first text that fits is used: the API's message, else the request for a 404 or 405, else the
// bare status. The base class is initialised before the members, so message is read here before it
// is moved into Message.
Error::Error(int status, std::string message, const std::string& request)
    : orbelin::Error(!message.empty()
                         ? fmt::format("{} ({})", text::EscapeLineBreaks(message), status)
                     : (status == 404 || status == 405) && !request.empty()
                         ? fmt::format("the API answered {} {} to {}", status,
                                       net::StatusText(status), text::EscapeControls(request))
                         : fmt::format("the API answered {} {}", status, net::StatusText(status))),
      Status(status),
      Message(std::move(message)) {}

// "error" wins when both texts are filled. A body that is not JSON, such as a gateway's HTML page,
// makes the parse throw; that is swallowed and ends in the plain-text fallback.
std::string errorMessage(const std::string& body) {
  try {
    json v = text::ParseJSON(body);
    if (v.is_object()) {
      std::string error, message;
      const auto r = Reader(v, "apiError");
      r.Text("error", error);
      r.Text("message", message);
      if (!error.empty()) return error;
      if (!message.empty()) return message;
    }
  } catch (const std::exception&) {
  }
  return text::TrimSpace(body).substr(0, 300);
}

std::shared_ptr<Client> Client::New(const std::string& base, TokenSource token,
                                    std::shared_ptr<net::HttpClient> http) {
  auto c = std::make_shared<Client>();
  // Do joins base_ and path with nothing between them, so a slash left here would be doubled.
  c->base_ = text::TrimTrailing(base, '/');
  c->token_ = std::move(token);
  c->http_ = http ? std::move(http) : std::make_shared<net::HttpClient>(std::chrono::seconds(90));
  return c;
}

std::shared_ptr<Client> Client::Fork() const {
  auto c = New(base_, token_, std::make_shared<net::HttpClient>(http_->Timeout()));
  c->App = App;
  c->PollInterval = PollInterval;
  c->WhenRefused = WhenRefused;
  return c;
}

void Client::Do(const net::Context& ctx, const std::string& method, const std::string& path,
                const std::string& app, const std::string* in,
                const std::function<void(const std::string&)>& decode) const {
  // Runs before the token is fetched or anything is sent, so a refusal thrown here leaves the
  // server untouched.
  if (method != "GET" && BeforeWrite) BeforeWrite();
  net::HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  if (in != nullptr) {
    req.body = *in;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Accept", "application/json");
  if (!app.empty()) req.headers.emplace_back("X-Orbelin-App", app);
  // Fetched once and reused by every retry; kept in a variable because the same token is redacted
  // from a refusal's text below.
  const std::string token = token_ ? token_(ctx) : "";
  if (token_) req.headers.emplace_back("Authorization", "Bearer " + token);
  net::HttpResponse resp;
  // A GET changes nothing, so a transient fault on the way (a refused or dropped connection, a
  // gateway's 502, 503 or 504) is tried again; other methods are sent once.
  const bool retry = method == "GET";
  for (int attempt = 1;; ++attempt) {
    // A write is on its last attempt from the start, so it cannot be sent twice.
    const bool last = !retry || attempt == kAttempts;
    try {
      resp = http_->Do(ctx, req, kMaxAnswer);
    } catch (const orbelin::Error& e) {
      std::string text = fmt::format("reach {}: {}", base_, e.what());
      // A write that went out and got no answer may have been carried out.
      const bool refused = orbelin::Is(e, net::ErrRefused());
      // With a refused connection or an unresolved name no server got the request, so such a write
      // is not in doubt.
      const bool unsent = refused || orbelin::Is(e, net::ErrUnresolved());
      // Nothing listening is tried again for well under a second (a server restarting), not
      // for the seconds a lost answer gets.
      if (last || (refused && attempt >= kRefusedAttempts) ||
          !orbelin::Is(e, net::ErrTransport()) || !net::Backoff(ctx, attempt)) {
        // A write that may have gone out throws ErrInDoubt, so callers can tell it from one that
        // surely did not happen. A deadline counts too, as it can pass while the server works.
        if (!retry && !unsent &&
            (orbelin::Is(e, net::ErrTransport()) || orbelin::Is(e, net::ErrDeadlineExceeded()))) {
          throw orbelin::Error(text, net::ErrInDoubt());
        }
        if (refused && !WhenRefused.empty()) text += "; " + WhenRefused;
        throw orbelin::Error(text, e);
      }
      continue;
    }
    const bool transient = resp.status == 502 || resp.status == 503 || resp.status == 504;
    // The last answer is kept: a GET that meets 503 five times breaks at attempt 5 and is then
    // refused by the status check below.
    if (last || !transient || !net::Backoff(ctx, attempt)) break;
  }
  // An answer cut at the bound would be printed or decoded as if whole.
  if (resp.truncated) {
    throw orbelin::Error(
        fmt::format("the answer to {} {} is larger than {} MiB", method, path, kMaxAnswer >> 20));
  }
  // A server may echo the credential it refused; it is never shown.
  if (resp.status < 200 || resp.status > 299) {
    const Error e(resp.status, text::Redact(errorMessage(resp.body), token), method + " " + path);
    // A gateway that gave up waiting: the service may have carried the write out.
    if (resp.status == 504 && !retry) throw orbelin::Error(e.what(), net::ErrInDoubt());
    throw e;
  }
  // A blank body is no error: the decoder does not run and the caller's variable keeps its
  // default.
  if (!decode || text::TrimSpace(resp.body).empty()) return;
  try {
    decode(resp.body);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("read the answer to {} {}: {}", method, path, e.what()), e);
  }
}

wire::Tenant Client::RenameTenant(const net::Context& ctx, const std::string& id,
                                  const std::string& name) const {
  wire::Tenant t;
  const std::string body = RenameBody(name);
  Do(ctx, wire::kRenameTenant.method, wire::Path(wire::kRenameTenant, {id}), &body,
     Into(t, Decode<wire::Tenant>));
  return t;
}

std::string Client::Logs(const net::Context& ctx, const std::string& id,
                         const std::string& container, int64_t tail, bool previous) const {
  wire::Form query;
  if (!container.empty()) query["container"] = {container};
  // Zero or a negative tail sends no limit at all.
  if (tail > 0) query["tail"] = {std::to_string(tail)};
  if (previous) query["previous"] = {"true"};
  std::string path = wire::Path(wire::kGetLogs, {id});
  if (!query.empty()) path += "?" + wire::EncodeForm(query);
  std::string logs;
  Do(ctx, "GET", path, nullptr, Into(logs, [](const json& v) {
       std::string out;
       Reader(v, "logsEnvelope").Text("logs", out);
       return out;
     }));
  return logs;
}

std::string Client::Deploy(const net::Context& ctx, const std::string& id,
                           const DeployRequest& req) const {
  std::string body = "{";
  if (!req.Service.empty()) body += "\"service\":" + text::JSONString(req.Service);
  if (!req.Compose.empty()) {
    // The opening brace alone is one character, so a longer body already holds service and needs a
    // comma. Both fields give {"service":"web","compose":"..."}; neither gives {}.
    body +=
        std::string(body.size() > 1 ? "," : "") + "\"compose\":" + text::JSONString(req.Compose);
  }
  body += "}";
  std::string deployment_id;
  Do(ctx, wire::kDeploy.method, wire::Path(wire::kDeploy, {id}), &body,
     Into(deployment_id, [](const json& v) {
       std::string out;
       Reader(v, "deployEnvelope").Text("deploymentId", out);
       return out;
     }));
  return deployment_id;
}

void Client::RenameService(const net::Context& ctx, const std::string& id,
                           const std::string& name) const {
  const std::string body = RenameBody(name);
  Do(ctx, wire::kRenameService.method, wire::Path(wire::kRenameService, {id}), &body, nullptr);
}

}  // namespace rest
