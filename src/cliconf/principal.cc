// Service principals: client-credentials tokens from the tenant's token endpoint, with a client
// secret or a GitHub Actions OIDC token as the client assertion, cached per process.
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file.h"
#include "cliconf/tokens.h"
#include "cliconf/tokens_internal.h"
#include "net/http.h"
#include "text/json.h"
#include "text/quote.h"

namespace cliconf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Upper bound, 1 MiB, passed to the client for the token endpoint's answer and for GitHub's alike.
constexpr size_t kMaxBody = 1 << 20;

// The expiry is an absolute time, worked out once when the answer arrives, so a lookup only has to
// compare it with the clock.
struct cachedToken {
  std::string token;
  std::chrono::system_clock::time_point expires;
};

// Held across the whole of principalToken, requests included: concurrent callers wait for
// the one fetch and then find its token.
std::mutex tokenMu;
// Keyed by REST endpoint, tenant and client id joined with "|". Guarded by tokenMu and never
// written to disk.
std::map<std::string, cachedToken> tokenCache;

// Built on first use and shared by both kinds of request. The time limit comes from the 30 s
// context each caller passes to Do.
net::HttpClient& DefaultHTTP() {
  static net::HttpClient client(std::chrono::milliseconds(0));
  return client;
}

// Decodes {"name": text, ...} members leniently but refuses a wrong type, as a typed decoder.
bool ReadText(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  // A missing or null member counts as success and leaves out untouched, so callers see the empty
  // string they started with.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Holds success and failure members together, since the body is decoded before the status is
// looked at. An expires_in left at 0 means no lifetime was given.
struct TokenAnswer {
  std::string access_token, error, error_description;
  int64_t expires_in = 0;
};

// Posts the form and returns the token with its lifetime; every other outcome becomes an
// orbelin::Error carrying the most specific text the answer offers.
std::pair<std::string, std::chrono::seconds> requestToken(const net::Context& parent,
                                                          const std::string& endpoint,
                                                          const wire::Form& form) {
  auto [ctx, cancel] = net::WithTimeout(parent, 30s);
  net::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = wire::EncodeForm(form);
  net::HttpResponse resp = DefaultHTTP().Do(ctx, req, kMaxBody);
  TokenAnswer a;
  // Stays false if parsing throws, so a body that is not JSON ends in the plain status error
  // below.
  bool ok = false;
  try {
    json doc = text::ParseJSON(resp.body);
    if (doc.is_object()) {
      ok = ReadText(doc, "access_token", a.access_token) && ReadText(doc, "error", a.error) &&
           ReadText(doc, "error_description", a.error_description);
      // A lifetime must be a JSON integer: 3600 is accepted, while "3600" or 3600.5 rejects the
      // whole answer even if a token came with it.
      if (auto it = doc.find("expires_in"); ok && it != doc.end() && !it->is_null()) {
        ok = it->is_number_integer();
        if (ok) a.expires_in = it->get<int64_t>();
      }
    } else {
      // A bare null is treated like an empty object: no token and no error text, so the last throw
      // reports the status.
      ok = doc.is_null();
    }
  } catch (const std::exception&) {
  }
  // A redirect is never followed with the secret in the body; the status says what happened.
  if (!ok || (resp.status >= 300 && resp.status < 400)) {
    throw orbelin::Error(fmt::format("the identity service answered {}", resp.status_text));
  }
  if (resp.status == 200 && !a.access_token.empty()) {
    // A missing, zero or negative lifetime becomes 300 seconds; 3600 stays 3600.
    return {a.access_token, std::chrono::seconds(a.expires_in > 0 ? a.expires_in : 300)};
  }
  // The description is preferred because it is the readable text; the short error code is used
  // only without one.
  if (!a.error_description.empty()) throw orbelin::Error(a.error_description);
  if (!a.error.empty()) throw orbelin::Error(a.error);
  // A 200 or 201 that gets here adds "without an access token"; a 503 shows its status text alone.
  throw orbelin::Error(fmt::format("the identity service answered {}{}", resp.status_text,
                                   resp.status / 100 == 2 ? " without an access token" : ""));
}

std::string githubToken(const net::Context& parent, const std::string& audience) {
  const std::string url = orbelin::Getenv("ACTIONS_ID_TOKEN_REQUEST_URL");
  const std::string bearer = orbelin::Getenv("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  if (url.empty() || bearer.empty()) {
    throw orbelin::Error(
        "no GitHub OIDC token here: run inside GitHub Actions with permissions: id-token: write");
  }
  // Keep the request URL's parameters, with "audience" replaced, names sorted.
  const size_t hash = url.find('#');
  // The fragment keeps its "#", so it can be appended unchanged once the query has been rebuilt.
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const std::string no_fragment = url.substr(0, hash);
  const size_t q = no_fragment.find('?');
  wire::Form query;
  if (q != std::string::npos) {
    const std::string raw = no_fragment.substr(q + 1);
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('&', start);
      if (end == std::string::npos) end = raw.size();
      const std::string pair = raw.substr(start, end - start);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        // Without "=", substr(0, npos) takes the whole piece as the name and the value is empty.
        // For "a=1&&b" this gives a with "1" and b with "", the empty piece being skipped; a pair
        // that cannot be unescaped is dropped.
        auto name = wire::QueryUnescape(pair.substr(0, eq));
        auto value = wire::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
        if (name && value) query[*name].push_back(*value);
      }
      start = end + 1;
    }
  }
  // Assignment, not push_back: any audience values already in the URL are discarded.
  query["audience"] = {audience};
  net::HttpRequest req;
  // With audience X, "/t?b=2&audience=old&a=1#f" becomes "/t?a=1&audience=X&b=2#f".
  req.url = no_fragment.substr(0, q) + "?" + wire::EncodeForm(query) + fragment;
  req.headers = {{"Authorization", "Bearer " + bearer}, {"Accept", "application/json"}};
  req.same_origin_redirects = true;
  auto [ctx, cancel] = net::WithTimeout(parent, 30s);
  net::HttpResponse resp;
  try {
    resp = DefaultHTTP().Do(ctx, req, kMaxBody);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(std::string("ask GitHub for an OIDC token: ") + e.what(), e);
  }
  if (resp.status == 200) {
    try {
      json doc = text::ParseJSON(resp.body);
      std::string value;
      // An answer without a usable value falls through to the throw below, so that message can
      // show status 200.
      if (doc.is_object() && ReadText(doc, "value", value) && !value.empty()) return value;
    } catch (const std::exception&) {
    }
  }
  throw orbelin::Error(fmt::format("GitHub did not issue an OIDC token ({})", resp.status));
}

std::string federatedAssertion(const net::Context& ctx, const std::string& kind,
                               const std::string& audience) {
  // The audience is trimmed the same way as the base of the token URL in principalToken, so both
  // name the service identically.
  if (kind == "github") return githubToken(ctx, TrimSlashes(audience));
  throw orbelin::Error(
      fmt::format("unknown federation {}; the one supported is github", text::Quote(kind)));
}

}  // namespace

std::string principalToken(const net::Context& ctx, const std::string& rest_endpoint, Principal p) {
  const std::string key = rest_endpoint + "|" + p.Tenant + "|" + p.ClientID;
  std::lock_guard<std::mutex> lock(tokenMu);
  // A token counts as usable only while more than kExpiryMargin remains; otherwise it is fetched
  // again and its entry overwritten.
  if (auto it = tokenCache.find(key);
      it != tokenCache.end() &&
      it->second.expires - std::chrono::system_clock::now() > kExpiryMargin) {
    return it->second.token;
  }
  wire::Form form = {
      {"grant_type", {"client_credentials"}}, {"scope", {"orbelin"}}, {"client_id", {p.ClientID}}};
  // Federation wins when both it and a secret are set, and the secret is then not sent. With
  // neither, the call fails before any request is made.
  if (!p.Federation.empty()) {
    form["client_assertion_type"] = {"urn:ietf:params:oauth:client-assertion-type:jwt-bearer"};
    form["client_assertion"] = {federatedAssertion(ctx, p.Federation, rest_endpoint)};
  } else if (p.Secret.empty()) {
    throw orbelin::Error(
        "the service principal has no secret; set ORBELIN_CLIENT_SECRET or "
        "ORBELIN_FEDERATION=github");
  } else {
    form["client_secret"] = {p.Secret};
  }
  const std::string endpoint =
      TrimSlashes(rest_endpoint) + "/iam/" + wire::PathEscape(p.Tenant) + "/token";
  std::pair<std::string, std::chrono::seconds> got;
  try {
    got = requestToken(ctx, endpoint, form);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("sign in as {}: {}", p.ClientID, e.what()), e);
  }
  // Reached only on success, so a failed sign-in is not remembered and the next call tries again.
  tokenCache[key] = cachedToken{got.first, std::chrono::system_clock::now() + got.second};
  return got.first;
}

// Success is simply the absence of an exception. The token stays in the cache, where a later
// principalToken call for the same endpoint, tenant and client finds it.
void CheckPrincipal(const net::Context& ctx, const std::string& rest_endpoint, Principal p) {
  principalToken(ctx, rest_endpoint, std::move(p));
}

}  // namespace cliconf
