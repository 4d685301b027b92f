#include "cmd/kit/app.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <chrono>
#include <iostream>

#include "base/error.h"
#include "base/file.h"
#include "cliconf/config.h"
#include "cliconf/tokens.h"
#include "cmd/kit/operation_life.h"
#include "cmd/kit/output.h"
#include "cmd/kit/progress.h"
#include "net/http.h"
#include "orbelinsdk/client.h"
#include "text/controls.h"
#include "text/quote.h"
#include "text/strings.h"
#include "wire/url.h"

namespace cmd {

void actIn(ClientCall& call, const std::string& app) {
  net::Metadata md = call.ctx.OutgoingMetadata();
  md["x-orbelin-app"] = app;
  call.ctx = call.ctx.WithMetadata(std::move(md));
}

RESTCall App::restCall() {
  RESTCall call;
  call.client = rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kRESTCommandTimeout);
  call.ctx = ctx;
  call.cancel = std::move(cancel);
  return call;
}

namespace {
std::atomic<size_t> writes{0};
}  // namespace

void noteWrite() { writes.fetch_add(1, std::memory_order_relaxed); }
size_t writesMade() { return writes.load(std::memory_order_relaxed); }

ClientCall App::clientFor(const cli::Command& cmd) {
  ClientCall call = client();
  if (app.empty() && appless_commands.count(&cmd) > 0) {
    net::Metadata md = call.ctx.OutgoingMetadata();
    md.erase("x-orbelin-app");
    call.ctx = call.ctx.WithMetadata(std::move(md));
  }
  return call;
}

const Output& App::format() const {
  format_asked = true;
  if (jq.empty()) {
    const Output& named = outputNamed(!output.empty() ? output : orbelin::Getenv("ORBELIN_OUTPUT"));
    return pretty_json && &named == &jsonOutput() ? indentedJSONOutput() : named;
  }
  // --jq selects JSON; an explicit other format is a contradiction, not a choice.
  if (!output.empty() && output != jsonOutput().name()) {
    outputNamed(output);  // an unknown name is refused as such
    throw orbelin::Error(
        fmt::format("--jq filters JSON output; it cannot be used with -o {}", output));
  }
  if (!filtered) filtered = jqOutput(jq);
  return *filtered;
}

namespace {
// The profile in force when it is protected; empty otherwise.
std::string protectedProfile() {
  try {
    if (cliconf::Load().Protected) return cliconf::Profile();
  } catch (const orbelin::Error&) {
    // An unreadable profile is refused by the command itself.
  }
  return "";
}
}  // namespace

std::string App::where(bool name_profile) const {
  std::string in_app = app;
  std::string profile = cliconf::kDefaultProfile;
  try {
    if (in_app.empty()) in_app = cliconf::Load().App;
    profile = cliconf::Profile();
  } catch (const orbelin::Error&) {
    // Unreadable: the command itself says why.
  }
  std::string out;
  if (name_profile || profile != cliconf::kDefaultProfile) out = " in profile " + profile;
  if (!in_app.empty()) out += (out.empty() ? " in app " : ", app ") + in_app;
  return out;
}

bool App::confirmProtected(const std::string& what) {
  const std::string profile = protectedProfile();
  if (profile.empty()) return false;
  *err << text::EscapeControls(fmt::format("{}{}? Type {} to go on: ", what, where(true), profile))
       << std::flush;
  std::string answer;
  if (!std::getline(*in, answer)) answer.clear();
  if (text::TrimSpace(answer) != profile) throw orbelin::ExitStatus(1, "cancelled");
  write_confirmed = true;
  return true;
}

void App::beforeWrite() {
  std::lock_guard<std::mutex> lock(confirm_mu);
  if (write_confirmed) return;
  const std::string profile = protectedProfile();
  const bool given_yes =
      running != nullptr && running->FindFlag("yes") != nullptr && running->Changed("yes");
  if (profile.empty() || given_yes || orbelin::Getenv("ORBELIN_YES") == "1") {
    write_confirmed = true;
    return;
  }
  if (ask) {
    std::string what = running != nullptr ? running->CommandPath() : "orbelin";
    for (const std::string& a : running_args) what += " " + text::ShellWord(a);
    confirmProtected("Run " + what);
    return;
  }
  const bool has_yes = running != nullptr && running->FindFlag("yes") != nullptr;
  throw orbelin::Error(
      fmt::format("profile {} is protected: {} to change something in it without a terminal",
                  profile, has_yes ? "give --yes (or set ORBELIN_YES=1)" : "set ORBELIN_YES=1"));
}

bool App::documentRequested() const {
  // --jq implies a document, even when its program does not compile.
  if (!jq.empty()) return true;
  try {
    return format().oneDocument();
  } catch (const orbelin::Error&) {
    return false;  // an unknown format is refused when the command runs
  }
}

namespace {

// What a refused first connection says besides the address: the profile whose address it was
// (or the variable that overrode it) and, on this machine, how to start the local sandbox that
// usually serves it.
struct Unreachable {
  std::string named_by, when_refused;
};
Unreachable unreachable(const char* variable, const std::string& address) {
  return {
      orbelin::Getenv(variable).empty() ? "profile " + cliconf::Profile() : std::string(variable),
      wire::LoopbackAddress(address)
          ? "is the service running? the local sandbox starts with orbelin-sandbox start"
          : "is the service running at that address?"};
}

// The REST client for cfg, whose refused connections say the same as the API client's.
std::shared_ptr<rest::Client> newREST(const cliconf::Config& cfg, rest::TokenSource token) {
  auto client = rest::Client::New(cfg.RESTEndpoint, std::move(token));
  const Unreachable hint = unreachable("ORBELIN_REST", cfg.RESTEndpoint);
  client->WhenRefused = fmt::format("nothing listens at {}, the address of {}; {}",
                                    cfg.RESTEndpoint, hint.named_by, hint.when_refused);
  return client;
}

// The API client for cfg with token, and a call context that ends after the command's time.
ClientCall Dial(const cliconf::Config& cfg, const std::string& token, net::Context ctx,
                net::CancelFunc cancel) {
  // The endpoint's form picks the transport: "host:port" plaintext, "https://..." TLS.
  const Unreachable hint = unreachable("ORBELIN_GRPC", cfg.Endpoint);
  auto client = orbelinsdk::Client::Dial(
      cfg.Endpoint, {orbelinsdk::WithCAFile(net::DefaultCAFile()), orbelinsdk::WithToken(token),
                     orbelinsdk::WithApp(cfg.App),
                     orbelinsdk::WithUnreachableHint(hint.named_by, hint.when_refused)});
  return ClientCall{client, client->Context(ctx), std::move(cancel)};
}

// The one line said when a token is about to go unencrypted to address (not on loopback);
// bare: the address without its scheme, for the https:// one to give instead.
void warnIfInClear(const std::string& address, const std::string& bare) {
  if (wire::LoopbackAddress(address)) return;
  std::cerr << fmt::format(
      "warning: the access token goes unencrypted to {}; give https://{} for TLS\n",
      text::EscapeControls(address), text::EscapeControls(bare));
}

std::string storedToken(const cliconf::Config& cfg) {
  std::string token = cliconf::StoredToken(cfg);
  if (token.empty()) throw orbelin::Error("no current session");
  return token;
}

}  // namespace

ClientCall DialFromConfig() {
  const cliconf::Config cfg = cliconf::EnsureAccessToken();
  cliconf::CheckSessionGoesTo(cfg, cliconf::Side::GRPC);
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kAPICommandTimeout);
  // From here on the cancel function ends the context on every way out.
  const std::string token = cfg.Principal ? cliconf::AccessToken(ctx) : cfg.Token;
  // Nothing to sign the call with: said here, before a call the service can only refuse.
  if (token.empty()) throw orbelin::Error(cliconf::NotSignedIn());
  // host:port stays plaintext (scripts rely on it), but a token must not cross a network in
  // clear without a word.
  if (!token.empty() && cfg.Endpoint.rfind("https://", 0) != 0) {
    warnIfInClear(cfg.Endpoint, cfg.Endpoint);
  }
  return Dial(cfg, token, ctx, std::move(cancel));
}

std::shared_ptr<rest::Client> RESTFromConfig() {
  const cliconf::Config cfg = cliconf::Load();
  return newREST(cfg, [cfg, warned = std::make_shared<bool>(false)](const net::Context& ctx) {
    cliconf::CheckSessionGoesTo(cfg, cliconf::Side::REST);
    std::string token = cliconf::AccessToken(ctx);
    // As on the gRPC side: a token about to cross a network in clear is announced, once.
    if (!*warned && !token.empty() && cfg.RESTEndpoint.rfind("http://", 0) == 0) {
      *warned = true;
      warnIfInClear(cfg.RESTEndpoint, cfg.RESTEndpoint.substr(7));
    }
    return token;
  });
}

ClientCall DialStored() {
  const cliconf::Config cfg = cliconf::Load();
  cliconf::CheckSessionGoesTo(cfg, cliconf::Side::GRPC);
  const std::string token = storedToken(cfg);
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kAPICommandTimeout);
  return Dial(cfg, token, ctx, std::move(cancel));
}

std::shared_ptr<rest::Client> RESTStored() {
  const cliconf::Config cfg = cliconf::Load();
  cliconf::CheckSessionGoesTo(cfg, cliconf::Side::REST);
  const std::string token = storedToken(cfg);
  return newREST(cfg, [token](const net::Context&) { return token; });
}

}  // namespace cmd
