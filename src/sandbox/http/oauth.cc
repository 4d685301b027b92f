// The sandbox's identity service: discovery, keys, an authorisation page for its users, the
// token endpoint (authorisation code with PKCE S256, refresh tokens that rotate, client
// credentials of service principals) and revocation. Codes, refresh tokens and secrets are
// kept only as hashes.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "crypto/crypto.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "sandbox/http/routes.h"
#include "text/quote.h"
#include "text/strings.h"
#include "wire/url.h"

namespace sandbox {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kCodeLifetime = 60s;
constexpr auto kRefreshLifetime = std::chrono::hours(24 * 30);

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t NowUnix() { return Unix(std::chrono::system_clock::now()); }

// An OAuth error answer.
struct OAuthError {
  int status;
  std::string code, description;
};
[[noreturn]] void Fail(const std::string& code, const std::string& description, int status = 400) {
  throw OAuthError{status, code, description};
}

// Only the CLI's loopback callback may receive codes: http://127.0.0.1:<port>/..., or
// localhost or [::1].
bool LoopbackRedirect(const std::string& uri) {
  for (const std::string prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (uri.rfind(prefix, 0) != 0) continue;
    size_t i = prefix.size(), digits = 0;
    while (i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i]))) ++i, ++digits;
    return digits > 0 && digits <= 5 && (i == uri.size() || uri[i] == '/') &&
           uri.find_first_of("#\r\n ", i) == std::string::npos;
  }
  return false;
}

std::string WithQuery(const std::string& uri, const wire::Form& params) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + wire::EncodeForm(params);
}

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

struct AuthRequest {
  std::string client_id, redirect_uri, state, challenge, nonce;
};

// The redirect addresses a client may receive codes at: the CLI any loopback callback, the
// console only its own.
bool RedirectAllowed(World& w, const std::string& client, const std::string& uri) {
  if (client == kClientID) return LoopbackRedirect(uri);
  return client == kConsoleClientID && uri == w.base + kConsoleCallback;
}

// The checks of an authorisation request. Errors before the redirect address is known good
// are shown on the page; later ones go back to the callback.
AuthRequest CheckAuthRequest(World& w, const httplib::Request& req, httplib::Response& res,
                             bool& answered) {
  answered = true;
  AuthRequest a{Param(req, "client_id"), Param(req, "redirect_uri"), Param(req, "state"),
                Param(req, "code_challenge"), Param(req, "nonce")};
  const auto page_error = [&](const std::string& why) {
    res.status = 400;
    res.set_content(
        "<!doctype html><title>orbelin sandbox</title><p>" + text::EscapeHTML(why) + "</p>\n",
        "text/html; charset=utf-8");
  };
  if (a.client_id != kClientID && a.client_id != kConsoleClientID) {
    page_error("unknown client_id; the sandbox signs in " + std::string(kClientID));
    return a;
  }
  if (!RedirectAllowed(w, a.client_id, a.redirect_uri)) {
    page_error("redirect_uri must be a loopback address such as http://127.0.0.1:PORT/callback");
    return a;
  }
  std::string error;
  if (Param(req, "response_type") != "code") {
    error = "response_type must be code";
  } else if (Param(req, "code_challenge_method") != "S256" || a.challenge.size() != 43) {
    error = "PKCE with code_challenge_method S256 is required";
  }
  if (!error.empty()) {
    res.status = 302;
    res.set_header("Location", WithQuery(a.redirect_uri, {{"error", {"invalid_request"}},
                                                          {"error_description", {error}},
                                                          {"state", {a.state}}}));
    return a;
  }
  answered = false;
  return a;
}

json TokenAnswer(World& w, const User& u, const std::string& refresh, const std::string& nonce,
                 const std::string& family) {
  const int64_t now = NowUnix();
  json id = {{"iss", w.base + "/iam/" + u.tenant},
             {"aud", kClientID},
             {"sub", u.id},
             {"tid", u.tenant},
             {"email", u.email},
             {"email_verified", true},
             {"name", u.name},
             {"iat", now},
             {"exp", now + w.opts.token_lifetime.count()}};
  if (!nonce.empty()) id["nonce"] = nonce;
  return {{"access_token",
           AccessToken(*w.signer, w.base, u.tenant, u.id, u.email, w.opts.token_lifetime, family)},
          {"token_type", "Bearer"},
          {"expires_in", w.opts.token_lifetime.count()},
          {"refresh_token", refresh},
          {"id_token", w.signer->Sign(id)},
          {"scope", "openid profile email offline_access"}};
}

// The successor a refresh token rotates into: derived from it under a key of the store, so the
// same spent token always leads to the same successor, and a family never branches.
std::string Successor(World& w, const std::string& token) {
  return KeyedHash(*w.store, "refresh-successor", token);
}

// A new refresh token of a family (empty: a family of its own, whose id is set); a random one
// unless token names it.
std::string NewRefresh(World& w, const std::string& user, std::string& family,
                       std::string token = "") {
  if (token.empty()) token = crypto::RandomString(32);
  const std::string id = HashID(token);
  if (family.empty()) family = id;
  w.store->Put(kRefreshRows, "", id,
               json{{"user", user},
                    {"family", family},
                    {"state", "active"},
                    {"expires", NowUnix() + std::chrono::seconds(kRefreshLifetime).count()}}
                   .dump());
  return token;
}

// Ends a sign-in: its refresh tokens, and (through their "sid") its access tokens.
void RevokeFamily(World& w, const std::string& family) {
  if (!family.empty()) w.store->Put(kRevokedFamilyRows, "", family, std::to_string(NowUnix()));
  for (const Row& r : w.store->List(kRefreshRows)) {
    json v = LoadJSON(r);
    if (v.value("family", "") != family) continue;
    v["state"] = "revoked";
    w.store->Put(kRefreshRows, "", r.id, v.dump());
  }
}

// Spends an authorisation code of client (single use, whatever follows) and returns the user
// it was issued for and its nonce; OAuthError when it does not hold.
std::pair<User, std::string> SpendCode(World& w, const std::string& client, const std::string& code,
                                       const std::string& redirect_uri,
                                       const std::string& verifier) {
  const auto row = code.empty() ? std::nullopt : w.store->Get(kCodeRows, HashID(code));
  if (!row) Fail("invalid_grant", "the code is unknown or was used already");
  w.store->Delete(kCodeRows, row->id);
  const json c = LoadJSON(*row);
  // Codes made before clients were told apart are the CLI's.
  if (c.value("client_id", std::string(kClientID)) != client) {
    Fail("invalid_grant", "the code was issued to another client");
  }
  if (c.value("expires", int64_t{0}) < NowUnix()) Fail("invalid_grant", "the code has expired");
  if (c.value("redirect_uri", "") != redirect_uri) {
    Fail("invalid_grant", "redirect_uri differs from the authorisation request");
  }
  if (HashID(verifier) != c.value("challenge", "")) {
    Fail("invalid_grant", "the PKCE code_verifier does not match the code_challenge");
  }
  const auto user = w.FindUser(c.value("user", ""));
  if (!user) Fail("invalid_grant", "the user no longer exists");
  return {*user, c.value("nonce", "")};
}

json CodeGrant(World& w, const httplib::Request& req) {
  if (Param(req, "client_id") != kClientID) Fail("invalid_client", "unknown client", 401);
  const auto [user, nonce] = SpendCode(w, kClientID, Param(req, "code"), Param(req, "redirect_uri"),
                                       Param(req, "code_verifier"));
  std::string family;
  const std::string refresh = NewRefresh(w, user.id, family);
  return TokenAnswer(w, user, refresh, nonce, family);
}

json RefreshGrant(World& w, const httplib::Request& req) {
  if (Param(req, "client_id") != kClientID) Fail("invalid_client", "unknown client", 401);
  const std::string token = Param(req, "refresh_token");
  const auto row = token.empty() ? std::nullopt : w.store->Get(kRefreshRows, HashID(token));
  if (!row) Fail("invalid_grant", "unknown refresh token");
  json r = LoadJSON(*row);
  const std::string state = r.value("state", "");
  std::string family = r.value("family", "");
  if (state == "used") {
    // Within the reuse interval the client that rotated it may simply have lost the answer:
    // it gets the same successor again, or the one that successor has since rotated into,
    // never a second live token. Later, someone else may hold the family: end it.
    const int64_t used_at = r.value("used_at", int64_t{0});
    const auto user = w.FindUser(r.value("user", ""));
    if (user && NowUnix() - used_at < w.opts.refresh_reuse_interval.count() &&
        r.value("expires", int64_t{0}) >= NowUnix()) {
      std::string next = token;
      for (int step = 0; step < 1000; ++step) {
        next = Successor(w, next);
        const auto successor = w.store->Get(kRefreshRows, HashID(next));
        if (!successor) break;
        const std::string successor_state = LoadJSON(*successor).value("state", "");
        if (successor_state == "active") return TokenAnswer(w, *user, next, "", family);
        if (successor_state != "used") break;
      }
    }
    RevokeFamily(w, family);
    Fail("invalid_grant", "the refresh token was already used; the session is revoked");
  }
  if (state != "active") Fail("invalid_grant", "the refresh token was revoked");
  if (r.value("expires", int64_t{0}) < NowUnix())
    Fail("invalid_grant", "the refresh token expired");
  const auto user = w.FindUser(r.value("user", ""));
  if (!user) Fail("invalid_grant", "the user no longer exists");
  r["state"] = "used";
  r["used_at"] = NowUnix();
  w.store->Put(kRefreshRows, "", row->id, r.dump());
  const std::string refresh = NewRefresh(w, user->id, family, Successor(w, token));
  return TokenAnswer(w, *user, refresh, "", family);
}

// The client id and secret from the form or from HTTP Basic authentication.
std::pair<std::string, std::string> ClientAuth(const httplib::Request& req) {
  const std::string basic = req.get_header_value("Authorization");
  if (basic.rfind("Basic ", 0) == 0) {
    const auto credentials = DecodeBasicCredentials(basic.substr(6));
    if (!credentials) Fail("invalid_client", "malformed Basic credentials", 401);
    return *credentials;
  }
  return {Param(req, "client_id"), Param(req, "client_secret")};
}

json ClientCredentialsGrant(World& w, const httplib::Request& req, const std::string& tenant) {
  if (req.has_param("client_assertion")) {
    Fail("invalid_client", "federated credentials are not configured in the sandbox", 401);
  }
  const auto [id, secret] = ClientAuth(req);
  const auto row = id.empty() ? std::nullopt : w.store->Get(kPrincipalRows, id);
  const json p = row ? LoadJSON(*row) : json::object();
  if (!row || !SameSecret(HashID(secret), p.value("secret_sha256", "")) ||
      p.value("tenant", "") != tenant) {
    Fail("invalid_client", "unknown client or wrong secret", 401);
  }
  return {{"access_token", AccessToken(*w.signer, w.base, tenant, id, "", w.opts.token_lifetime)},
          {"token_type", "Bearer"},
          {"expires_in", w.opts.token_lifetime.count()}};
}

void JSONAnswer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

}  // namespace

std::optional<User> RedeemConsoleCode(World& w, const std::string& code,
                                      const std::string& verifier, std::string& why) {
  std::optional<User> user;
  w.store->Tx([&] {
    try {
      user = SpendCode(w, kConsoleClientID, code, w.base + kConsoleCallback, verifier).first;
    } catch (const OAuthError& e) {
      why = e.description;
    }
  });
  return user;
}

void Discovery(World& w, const httplib::Request& req, httplib::Response& res) {
  const std::string iss = w.base + "/iam/" + req.matches[1].str();
  const std::string common = w.base + "/iam/common";
  JSONAnswer(
      res, 200,
      {{"issuer", iss},
       {"authorization_endpoint", common + "/authorize"},
       {"token_endpoint", iss + "/token"},
       {"jwks_uri", common + "/keys"},
       {"revocation_endpoint", common + "/revoke"},
       {"response_types_supported", {"code"}},
       {"grant_types_supported", {"authorization_code", "refresh_token", "client_credentials"}},
       {"code_challenge_methods_supported", {"S256"}},
       {"id_token_signing_alg_values_supported", {"RS256"}}});
}

void Keys(World& w, const httplib::Request&, httplib::Response& res) {
  JSONAnswer(res, 200, w.signer->JWKS());
}

// The page lists the sandbox's users; choosing one signs in as them.
void AuthorizePage(World& w, const httplib::Request& req, httplib::Response& res) {
  bool answered = false;
  const AuthRequest a = CheckAuthRequest(w, req, res, answered);
  if (answered) return;
  std::string hidden;
  for (const char* name : {"client_id", "redirect_uri", "response_type", "state", "code_challenge",
                           "code_challenge_method", "nonce"}) {
    hidden += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name,
                          text::EscapeHTML(Param(req, name)));
  }
  std::string forms;
  // The demo user comes first: the one most people want.
  std::vector<User> users = w.Users();
  std::stable_partition(users.begin(), users.end(),
                        [](const User& u) { return u.email == kDemoUser; });
  for (const User& u : users) {
    forms += fmt::format(
        "<form method=\"post\" action=\"/iam/common/authorize\">{}"
        "<input type=\"hidden\" name=\"user\" value=\"{}\">"
        "<button type=\"submit\">Sign in as {} ({}){}</button></form>\n",
        hidden, text::EscapeHTML(u.id), text::EscapeHTML(u.name), text::EscapeHTML(u.email),
        u.operator_ ? ", operator" : "");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orbelin sandbox: sign "
      "in</title></head>\n<body><h1>orbelin sandbox</h1><p>Choose who to sign in as.</p>\n" +
          forms + "</body></html>\n",
      "text/html; charset=utf-8");
}

void Authorize(World& w, const httplib::Request& req, httplib::Response& res) {
  bool answered = false;
  const AuthRequest a = CheckAuthRequest(w, req, res, answered);
  if (answered) return;
  const auto user = w.FindUser(Param(req, "user"));
  if (!user) {
    res.status = 400;
    res.set_content("unknown user\n", "text/plain");
    return;
  }
  const std::string code = crypto::RandomString(32);
  w.store->Tx([&] {
    w.store->Put(kCodeRows, "", HashID(code),
                 json{{"user", user->id},
                      {"client_id", a.client_id},
                      {"challenge", a.challenge},
                      {"redirect_uri", a.redirect_uri},
                      {"nonce", a.nonce},
                      {"expires", NowUnix() + std::chrono::seconds(kCodeLifetime).count()}}
                     .dump());
  });
  res.status = 302;
  res.set_header("Location", WithQuery(a.redirect_uri, {{"code", {code}}, {"state", {a.state}}}));
}

void Token(World& w, const httplib::Request& req, httplib::Response& res) {
  const std::string tenant = req.matches[1].str();
  const std::string grant = Param(req, "grant_type");
  // A refusal is an answer, not a rollback: what the grant did before refusing (spending a
  // code, ending a family whose spent token came back) is committed with it.
  json answer;
  std::optional<OAuthError> refused;
  w.store->Tx([&] {
    try {
      if (grant == "client_credentials") {
        if (tenant == "common") {
          Fail("invalid_request", "client credentials are issued at /iam/<tenant>/token");
        }
        answer = ClientCredentialsGrant(w, req, tenant);
      } else if (tenant != "common") {
        Fail("unsupported_grant_type", "this endpoint issues client credentials only");
      } else if (grant == "authorization_code") {
        answer = CodeGrant(w, req);
      } else if (grant == "refresh_token") {
        answer = RefreshGrant(w, req);
      } else {
        Fail("unsupported_grant_type", "grant_type " + grant + " is not supported");
      }
    } catch (const OAuthError& e) {
      refused = e;
    }
  });
  // The grant and its outcome, never a token: what an operator needs to follow sign-ins.
  w.requests.Line(fmt::format("token {} {}", text::Quote(grant), refused ? refused->code : "ok"));
  if (refused) {
    JSONAnswer(res, refused->status,
               {{"error", refused->code}, {"error_description", refused->description}});
  } else {
    JSONAnswer(res, 200, answer);
  }
}

// RFC 7009: an unknown token is not an error. A refresh token ends its whole family; an
// access token of ours is refused from now on.
void Revoke(World& w, const httplib::Request& req, httplib::Response& res) {
  const std::string token = Param(req, "token");
  w.store->Tx([&] {
    if (auto row = w.store->Get(kRefreshRows, HashID(token))) {
      RevokeFamily(w, LoadJSON(*row).value("family", ""));
      return;
    }
    try {
      const iam::Identity id = iam::VerifyAccessToken(w.token_rules, token);
      if (auto jti = id.Claims.find("jti"); jti != id.Claims.end() && jti->is_string()) {
        w.store->Put(kRevokedRows, "", jti->get<std::string>(), std::to_string(Unix(*id.Expiry)));
      }
    } catch (const orbelin::Error&) {
    }
  });
  JSONAnswer(res, 200, json::object());
}

}  // namespace sandbox
