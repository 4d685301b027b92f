// Verification of the tokens the identity client receives: JWS form, RS256 signature against
// the provider's published keys (cached), and the standard claims with a 60-second leeway.
#include <fmt/format.h>

#include <cmath>

#include "iam/client.h"
#include "text/json.h"
#include "text/quote.h"

namespace iam {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLeeway = 60s;
constexpr auto kKeysFresh = 600s;
constexpr auto kUnknownKeyRefetch = 30s;

orbelin::Error Invalid(const std::string& reason) {
  return orbelin::Error(std::string(ErrInvalidToken.what()) + ": " + reason, ErrInvalidToken);
}

// Unpadded base64url, then one JSON document.
std::optional<json> decodeSegment(std::string_view segment) {
  auto bytes = Base64URLDecode(segment);
  if (!bytes) return std::nullopt;
  try {
    return text::ParseJSON(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Text(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// A single string, or the string members of an array; anything else is empty.
std::vector<std::string> stringList(const json& claims, const char* name) {
  std::vector<std::string> out;
  auto it = claims.find(name);
  if (it == claims.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A numeric claim as whole seconds since 1970 (fraction dropped), or none.
std::optional<Time> Instant(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  double v = std::trunc(it->get<double>());
  if (std::isnan(v)) return std::nullopt;
  // Beyond what a clock can hold, the instant is pinned to the far past or future.
  constexpr double kMax = 9.0e9 * 3600;  // ~1 million years of seconds
  v = std::clamp(v, -kMax, kMax);
  return Time{} + std::chrono::seconds(static_cast<int64_t>(v));
}

}  // namespace

bool Client::issuerOK(const std::string& iss) const {
  if (iss == cfg_.Issuer) return true;
  if (!anyTenant()) return false;
  const std::string prefix = base_ + "/";
  if (iss.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = iss.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string::npos;
}

std::shared_ptr<const RSAPublicKey> Client::key(const net::Context& ctx, const std::string& kid) {
  std::shared_ptr<const RSAPublicKey> found;
  bool have_set = false;
  auto age = std::chrono::system_clock::duration::max();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_) {
      have_set = true;
      age = now_() - keysAt_;
      if (auto it = keys_->find(kid); it != keys_->end()) found = it->second;
    }
  }
  if (found && age < kKeysFresh) return found;
  if (!found && have_set && age < kUnknownKeyRefetch) {
    throw orbelin::Error("iam: unknown signing key " + text::Quote(kid));
  }
  const Discovery d = Discover(ctx);
  json set;
  try {
    getJSON(ctx, d.JWKSURI, set);
  } catch (const orbelin::Error& e) {
    if (found) return found;  // a stale key beats no key while the provider is away
    throw orbelin::Error(fmt::format("iam: signing keys: {}", e.what()), e);
  }
  std::map<std::string, std::shared_ptr<const RSAPublicKey>> keys;
  if (set.is_object()) {
    if (auto it = set.find("keys"); it != set.end() && it->is_array()) {
      for (const json& jwk : *it) {
        if (!jwk.is_object() || Text(jwk, "kty") != "RSA") continue;
        auto n = Base64URLDecode(Text(jwk, "n"));
        auto e = Base64URLDecode(Text(jwk, "e"));
        if (!n || !e || e->size() > 4) continue;
        auto k = RSAPublicKey::FromComponents(*n, *e);
        if (!k) continue;
        keys[Text(jwk, "kid")] = k;
      }
    }
  }
  std::shared_ptr<const RSAPublicKey> result;
  if (auto it = keys.find(kid); it != keys.end()) result = it->second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keys_ = std::move(keys);
    keysAt_ = now_();
  }
  if (!result) throw orbelin::Error("iam: unknown signing key " + text::Quote(kid));
  return result;
}

json Client::verify(const net::Context& ctx, const std::string& raw) {
  const size_t dot1 = raw.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string::npos || raw.find('.', dot2 + 1) != std::string::npos) {
    throw Invalid("malformed");
  }
  const std::string_view token(raw);
  // The header reads as {"alg": text, "kid": text}: another shape is a broken header.
  const auto header = decodeSegment(token.substr(0, dot1));
  if (!header || !(header->is_object() || header->is_null())) throw Invalid("header");
  std::string alg, kid;
  for (auto [name, out] : {std::pair{"alg", &alg}, std::pair{"kid", &kid}}) {
    if (!header->is_object()) break;
    auto it = header->find(name);
    if (it == header->end() || it->is_null()) continue;
    if (!it->is_string()) throw Invalid("header");
    *out = it->get<std::string>();
  }
  if (alg != "RS256") throw Invalid("algorithm " + text::Quote(alg));
  std::shared_ptr<const RSAPublicKey> pub;
  try {
    pub = key(ctx, kid);
  } catch (const orbelin::Error& e) {
    throw Invalid(e.what());
  }
  const auto signature = Base64URLDecode(token.substr(dot2 + 1));
  if (!signature) throw Invalid("signature");
  if (!pub->Verify(token.substr(0, dot2), *signature)) throw Invalid("signature");
  auto claims = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims || !(claims->is_object() || claims->is_null())) throw Invalid("claims");
  if (claims->is_null()) *claims = json::object();

  const Time now = now_();
  const auto exp = Instant(*claims, "exp");
  if (!exp || now > *exp + kLeeway) throw Invalid("expired");
  if (const auto nbf = Instant(*claims, "nbf"); nbf && now + kLeeway < *nbf) {
    throw Invalid("not valid yet");
  }
  const std::string iss = Text(*claims, "iss");
  if (!issuerOK(iss)) throw Invalid("issuer " + text::Quote(iss));
  if (!contains(stringList(*claims, "aud"), cfg_.ClientID)) throw Invalid("audience");
  if (Text(*claims, "sub").empty()) throw Invalid("no subject");
  return *claims;
}

Identity Client::VerifyAccessToken(const net::Context& ctx, const std::string& raw) {
  json claims = verify(ctx, raw);
  if (Text(claims, "token_use") != "access") throw Invalid("not an access token");
  return identityFrom(claims);
}

Identity Client::VerifyIDToken(const net::Context& ctx, const std::string& raw,
                               const std::string& nonce) {
  json claims = verify(ctx, raw);
  if (claims.contains("token_use")) throw Invalid("not an ID token");
  if (!nonce.empty()) {
    auto it = claims.find("nonce");
    if (it == claims.end() || !it->is_string() || it->get<std::string>() != nonce) {
      throw Invalid("nonce mismatch");
    }
  }
  return identityFrom(claims);
}

Identity identityFrom(const json& claims) {
  Identity id;
  id.Subject = Text(claims, "sub");
  id.TenantID = Text(claims, "tid");
  id.Email = Text(claims, "email");
  auto ev = claims.find("email_verified");
  id.EmailVerified = ev != claims.end() && ev->is_boolean() && ev->get<bool>();
  id.Name = Text(claims, "name");
  id.Roles = stringList(claims, "roles");
  id.Permissions = stringList(claims, "permissions");
  id.AMR = stringList(claims, "amr");
  id.IDP = Text(claims, "idp");
  id.HomeTenantID = Text(claims, "home_tid");
  id.HomeSubject = Text(claims, "home_oid");
  id.Issuer = Text(claims, "iss");
  id.Expiry = Instant(claims, "exp");
  id.Claims = claims;
  return id;
}

}  // namespace iam
