/*
 * Runs the OAuth flow over HTTP. New normalises the configuration; the authorisation URL, token
 * and revocation calls then start with Discover, which keeps the endpoints for an hour. Exchange
 * and Refresh differ only in the form they give to tokenRequest, which posts it, reads the tokens
 * and attaches a verified identity. Token and revocation requests both go through post, which
 * turns answers other than 200 into Error. The mutex covers the cached discovery document but is
 * not held during the fetch.
 */
#include "iam/client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sstream>

#include "text/json.h"
#include "text/json_reader.h"
#include "text/quote.h"
#include "text/strings.h"

namespace iam {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// scheme "://" host: what an absolute URL needs here.
bool AbsoluteURL(const std::string& u) {
  const auto parts = net::SplitURL(u);
  return parts && !parts->host.empty();
}

std::string Base64Std(const std::string& data) {
  // EVP_EncodeBlock also writes a terminating zero byte, hence the + 1. Five bytes need 4 * 2 + 1
  // = 9; the call returns 8, and the resize below cuts the terminator off.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// The base class is initialised before the members, so the message is composed while code and
// description still hold their text; only then are they moved.
Error::Error(int status, std::string code, std::string description)
    : orbelin::Error("iam: " + code + (description.empty() ? "" : ": " + description)),
      Status(status),
      Code(std::move(code)),
      Description(std::move(description)) {}

std::unique_ptr<Client> Client::New(Config cfg) {
  // Trailing slashes must go first: the tenant is whatever follows the last slash, and Discover
  // compares the issuer character by character.
  const std::string issuer = text::TrimTrailing(text::TrimSpace(cfg.Issuer), '/');
  if (!AbsoluteURL(issuer)) {
    throw orbelin::Error("iam: issuer must be an absolute URL, got " + text::Quote(issuer));
  }
  const size_t i = issuer.find_last_of('/');
  const std::string base = issuer.substr(0, i);
  if (base.size() < 4 || base.compare(base.size() - 4, 4, "/iam") != 0) {
    throw orbelin::Error("iam: issuer must end in /iam/{tenant}, got " + text::Quote(issuer));
  }
  if (text::TrimSpace(cfg.ClientID).empty()) throw orbelin::Error("iam: client id is required");
  // Stores the trimmed form, which Discover, Tenant and the discovery address all rely on.
  cfg.Issuer = issuer;
  if (cfg.Scopes.empty()) cfg.Scopes = {"openid", "profile", "email", "offline_access"};
  auto c = std::unique_ptr<Client>(new Client());
  // A client supplied by the caller is used as it is: neither the 15-second limit nor CAFile
  // applies to it.
  if (cfg.HTTPClient) {
    c->http_ = cfg.HTTPClient;
  } else {
    c->http_ = std::make_shared<net::HttpClient>(15s);
    if (!cfg.CAFile.empty()) c->http_->SetCAFile(cfg.CAFile);
  }
  c->cfg_ = std::move(cfg);
  c->base_ = base;
  c->now_ = [] { return std::chrono::system_clock::now(); };
  return c;
}

// New has already made sure that the issuer contains a slash.
std::string Client::Tenant() const { return cfg_.Issuer.substr(cfg_.Issuer.find_last_of('/') + 1); }

void Client::getJSON(const net::Context& ctx, const std::string& url, json& dest) {
  net::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  // Discovery names where secrets are sent: another origin must not be able to answer it.
  req.same_origin_redirects = true;
  // kMaxBody is 1 << 20, that is 1,048,576 bytes.
  net::HttpResponse resp = http_->Do(ctx, req, kMaxBody);
  if (resp.status != 200) throw orbelin::Error(fmt::format("GET {}: {}", url, resp.status_text));
  // One JSON value from the start of the body; what follows it is not read.
  dest = text::ParseJSON(resp.body, true);
}

// Returns a copy, so callers hold no reference into the cache. A failed fetch or check throws
// before anything is stored; an expired document is not used as a fallback.
Discovery Client::Discover(const net::Context& ctx) {
  {
    // The lock ends with this block so that a slow fetch does not hold up other threads. Two
    // threads may therefore both find the cache stale and fetch; the later one to finish
    // overwrites the entry.
    std::lock_guard<std::mutex> lock(mu_);
    if (disco_ && now_() - discoAt_ < 3600s) return *disco_;
  }
  Discovery d;
  try {
    json doc;
    getJSON(ctx, cfg_.Issuer + "/.well-known/openid-configuration", doc);
    const text::JSONReader r(doc, "iam", "Discovery");
    r.Text("issuer", d.Issuer);
    r.Text("authorization_endpoint", d.AuthorizationEndpoint);
    r.Text("token_endpoint", d.TokenEndpoint);
    r.Text("userinfo_endpoint", d.UserinfoEndpoint);
    r.Text("jwks_uri", d.JWKSURI);
    r.Text("end_session_endpoint", d.EndSessionEndpoint);
    r.Text("revocation_endpoint", d.RevocationEndpoint);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("iam: discovery: {}", e.what()), e);
  }
  // The match is exact, even for the "common" tenant: the document must repeat the configured
  // issuer itself.
  if (d.Issuer != cfg_.Issuer) {
    throw orbelin::Error(fmt::format("iam: discovery names issuer {}, configured {}",
                                     text::Quote(d.Issuer), text::Quote(cfg_.Issuer)));
  }
  // Secrets go to these endpoints: an https issuer cannot send them over plaintext.
  const auto tls = [](std::string_view url) {
    return text::EqualFold(url.substr(0, 8), "https://");
  };
  // An issuer configured without https skips this check altogether.
  if (tls(cfg_.Issuer)) {
    for (const auto& [name, url] : {std::pair<const char*, const std::string&>{
                                        "authorization_endpoint", d.AuthorizationEndpoint},
                                    {"token_endpoint", d.TokenEndpoint},
                                    {"jwks_uri", d.JWKSURI},
                                    {"revocation_endpoint", d.RevocationEndpoint},
                                    {"userinfo_endpoint", d.UserinfoEndpoint},
                                    {"end_session_endpoint", d.EndSessionEndpoint}}) {
      // An empty endpoint passes, so a document that leaves one out is still accepted.
      if (!url.empty() && !tls(url)) {
        throw orbelin::Error(fmt::format(
            "iam: discovery names {} {}, which is not https while the issuer is; nothing was sent "
            "there",
            name, text::Quote(url)));
      }
    }
  }
  // Only a document that passed every check above is cached. Its hour starts now, after the fetch,
  // not when the request was sent.
  std::lock_guard<std::mutex> lock(mu_);
  disco_ = d;
  discoAt_ = now_();
  return d;
}

// Sends nothing but the possible discovery request; the result is an address for the user's
// browser. The challenge must be the second half of a NewPKCE pair, whose first half goes to
// Exchange later.
std::string Client::AuthCodeURL(const net::Context& ctx, const std::string& state,
                                const std::string& nonce, const std::string& challenge,
                                const AuthOptions& opts) {
  const Discovery d = Discover(ctx);
  if (cfg_.RedirectURL.empty()) throw orbelin::Error("iam: RedirectURL is not configured");
  std::string scope;
  // Scopes are joined by single spaces: "openid" and "email" give "openid email".
  for (const auto& s : cfg_.Scopes) scope += (scope.empty() ? "" : " ") + s;
  wire::Form params = {
      {"response_type", {"code"}},
      {"client_id", {cfg_.ClientID}},
      {"redirect_uri", {cfg_.RedirectURL}},
      {"scope", {scope}},
      {"state", {state}},
      {"code_challenge", {challenge}},
      {"code_challenge_method", {"S256"}},
  };
  if (!nonce.empty()) params["nonce"] = {nonce};
  if (!opts.LoginHint.empty()) params["login_hint"] = {opts.LoginHint};
  if (!opts.Prompt.empty()) params["prompt"] = {opts.Prompt};
  // Applied last, so an entry here replaces any parameter set above, including state and
  // code_challenge.
  for (const auto& [name, values] : opts.Extra) params[name] = values;
  return d.AuthorizationEndpoint + "?" + wire::EncodeForm(params);
}

// The redirect address is the one AuthCodeURL sent, as the server compares the two. A changed
// RedirectURL between the calls would make the code unusable.
Tokens Client::Exchange(const net::Context& ctx, const std::string& code,
                        const std::string& verifier) {
  return tokenRequest(ctx, {{"grant_type", {"authorization_code"}},
                            {"code", {code}},
                            {"redirect_uri", {cfg_.RedirectURL}},
                            {"code_verifier", {verifier}}});
}

Tokens Client::Refresh(const net::Context& ctx, const std::string& refresh_token) {
  return tokenRequest(ctx, {{"grant_type", {"refresh_token"}}, {"refresh_token", {refresh_token}}});
}

// Shared end of Exchange and Refresh. It can fail in three ways: an Error when the server refuses,
// a plain orbelin::Error when the answer cannot be read, and UnverifiedTokens when the tokens
// arrived but did not verify.
Tokens Client::tokenRequest(const net::Context& ctx, wire::Form form) {
  const Discovery d = Discover(ctx);
  json answer;
  post(ctx, d.TokenEndpoint, std::move(form), &answer);
  Tokens t;
  int64_t expires_in = 0;
  try {
    const text::JSONReader r(answer, "iam", "tokenResponse");
    r.Text("access_token", t.AccessToken);
    r.Text("refresh_token", t.RefreshToken);
    r.Text("id_token", t.IDToken);
    r.Text("scope", t.Scope);
    r.Int("expires_in", expires_in);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("iam: {}: {}", d.TokenEndpoint, e.what()), e);
  }
  // Counted from this client's clock after the answer arrived, so a server clock that is off does
  // not shift it. With expires_in at 0, the expiry is the present moment.
  t.Expiry = now_() + std::chrono::seconds(expires_in);
  Identity id;
  try {
    // The identity comes from the ID token when there is one, otherwise from the access token.
    // This method is given no nonce, so it passes an empty one.
    id = t.IDToken.empty() ? VerifyAccessToken(ctx, t.AccessToken)
                           : VerifyIDToken(ctx, t.IDToken, "");
  } catch (const orbelin::Error& e) {
    // t is complete here except for identity, which stays null.
    throw UnverifiedTokens(e, t);
  }
  t.identity = std::make_shared<const Identity>(std::move(id));
  return t;
}

// form is taken by value because the client's id may be added to it. dest may be null when the
// caller needs no answer; the body of a 200 is then not parsed.
void Client::post(const net::Context& ctx, const std::string& endpoint, wire::Form form,
                  json* dest) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  // Without a secret, the client names itself in the form; with one, id and secret travel only in
  // the Authorization header.
  if (cfg_.ClientSecret.empty()) {
    form["client_id"] = {cfg_.ClientID};
  } else {
    // Both halves are escaped before they are joined, so a colon inside the id cannot be taken for
    // the separator.
    req.headers.emplace_back("Authorization",
                             "Basic " + Base64Std(wire::QueryEscape(cfg_.ClientID) + ":" +
                                                  wire::QueryEscape(cfg_.ClientSecret)));
  }
  req.body = wire::EncodeForm(form);
  net::HttpResponse resp = http_->Do(ctx, req, kMaxBody);
  if (resp.status == 200) {
    if (dest != nullptr) {
      try {
        *dest = text::ParseJSON(resp.body);
      } catch (const orbelin::Error& e) {
        // A 200 with an unreadable body becomes a plain orbelin::Error, not an Error, since the
        // server did not refuse anything.
        throw orbelin::Error(fmt::format("iam: {}: {}", endpoint, e.what()));
      }
    }
    return;
  }
  std::string code, description;
  try {
    // Parsing is only an attempt here: a body that is not JSON is ignored and leaves code empty,
    // so the HTTP status is still reported instead of a parse failure.
    json err = text::ParseJSON(resp.body);
    if (err.is_object()) {
      if (auto it = err.find("error"); it != err.end() && it->is_string()) code = *it;
      if (auto it = err.find("error_description"); it != err.end() && it->is_string()) {
        description = *it;
      }
    }
  } catch (const std::exception&) {
  }
  if (code.empty()) {
    // Not an OAuth answer (a redirect, which is never followed with a secret in the body, or a
    // proxy's page): its status says what happened.
    code = "server_error";
    // A description that came without a code is kept; the status text is used only when there is
    // neither.
    if (description.empty()) {
      description = fmt::format("the identity service answered {}{}", resp.status_text,
                                resp.status >= 300 && resp.status < 400
                                    ? " (a redirect, not followed for this request)"
                                    : "");
    }
  }
  throw Error(resp.status, code, description);
}

void Client::Revoke(const net::Context& ctx, const std::string& token) {
  const Discovery d = Discover(ctx);
  // Success means only that the server answered 200, as the null dest leaves the body unread.
  post(ctx, d.RevocationEndpoint, {{"token", {token}}}, nullptr);
}

}  // namespace iam
