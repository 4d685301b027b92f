/*
 * Decides whether a signed token is acceptable and turns its claims into an Identity. VerifyToken
 * works in a fixed order of shape, header, key, signature and claims, so no claim is read before
 * the signature holds. VerifyAccessToken and VerifyIDToken add the rule that tells the two kinds
 * apart, then hand the claims to identityFrom, which checks nothing itself. Issuer, client id,
 * clock and keys arrive through TokenRules, and no state is kept between calls. Refusals are
 * errors built by Invalid.
 */
#include "iam/token.h"

#include <algorithm>
#include <cmath>

#include "text/json.h"
#include "text/quote.h"

namespace iam {

const orbelin::Error ErrInvalidToken = orbelin::Error::Sentinel("iam: invalid token");

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Tolerance for clocks that disagree, applied to both ends of a token's lifetime.
constexpr auto kLeeway = 60s;

// Gives refusals a common prefix, as in "iam: invalid token: expired", and passes the sentinel
// along as the cause.
orbelin::Error Invalid(const std::string& reason) {
  return orbelin::Error(std::string(ErrInvalidToken.what()) + ": " + reason, ErrInvalidToken);
}

// Unpadded base64url, then one JSON document.
std::optional<json> decodeSegment(std::string_view segment) {
  // Bad base64url and bad JSON both end as no value; the caller knows which segment it asked for
  // and names it in the error.
  auto bytes = crypto::Base64URLDecode(segment);
  if (!bytes) return std::nullopt;
  try {
    return text::ParseJSON(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing claim and one of another type both read as empty, so callers that require a claim need
// only test for emptiness.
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
    // Members that are not strings are skipped without rejecting the whole list.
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
  // NaN compares false with both bounds, so clamp would let it through to the integer conversion,
  // where it has no defined result.
  if (std::isnan(v)) return std::nullopt;
  // Beyond what a clock can hold, the instant is pinned to the far past or future.
  constexpr double kMax = 9.0e9 * 3600;  // ~1 million years of seconds
  v = std::clamp(v, -kMax, kMax);
  return Time{} + std::chrono::seconds(static_cast<int64_t>(v));
}

}  // namespace

bool IssuerAccepted(const TokenRules& rules, const std::string& iss) {
  if (iss == rules.issuer) return true;
  const std::string tenant = rules.issuer.substr(rules.issuer.find_last_of('/') + 1);
  if (tenant != "common") return false;
  const std::string prefix = rules.base + "/";
  if (iss.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = iss.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string::npos;
}

json VerifyToken(const TokenRules& rules, const std::string& raw) {
  const size_t dot1 = raw.find('.');
  // If the first dot is missing, npos is carried over, because dot1 + 1 would wrap round to 0. The
  // test below then covers both cases and also refuses a third dot.
  const size_t dot2 = dot1 == std::string::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string::npos || raw.find('.', dot2 + 1) != std::string::npos) {
    throw Invalid("malformed");
  }
  const std::string_view token(raw);
  // The header reads as {"alg": text, "kid": text}: another shape is a broken header.
  const auto header = decodeSegment(token.substr(0, dot1));
  // A JSON null header counts as one without fields; it then fails at the algorithm check, where
  // alg is still empty.
  if (!header || !(header->is_object() || header->is_null())) throw Invalid("header");
  std::string alg, kid;
  for (auto [name, out] : {std::pair{"alg", &alg}, std::pair{"kid", &kid}}) {
    if (!header->is_object()) break;
    auto it = header->find(name);
    if (it == header->end() || it->is_null()) continue;
    if (!it->is_string()) throw Invalid("header");
    *out = it->get<std::string>();
  }
  // The algorithm is fixed here rather than chosen by the token, so "none" or an HMAC name is
  // refused before any key is looked up.
  if (alg != "RS256") throw Invalid("algorithm " + text::Quote(alg));
  std::shared_ptr<const crypto::RSAPublicKey> pub;
  try {
    if (!rules.keys) throw orbelin::Error("iam: no signing keys");
    pub = rules.keys(kid);
  } catch (const orbelin::Error& e) {
    // A failed key lookup is reported as an invalid token too, with the reason for the failure
    // kept in the message.
    throw Invalid(e.what());
  }
  const auto signature = crypto::Base64URLDecode(token.substr(dot2 + 1));
  if (!signature) throw Invalid("signature");
  // The signature covers the encoded text of the first two segments with the dot between them, not
  // the decoded JSON. In "h.p.s", dot1 is 1 and dot2 is 3, so the signed part is "h.p", the
  // payload "p" and the signature "s".
  if (!pub->Verify(token.substr(0, dot2), *signature)) throw Invalid("signature");
  auto claims = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims || !(claims->is_object() || claims->is_null())) throw Invalid("claims");
  // Turns null into an empty object so the lookups below work; such a token is then refused for
  // having no expiry.
  if (claims->is_null()) *claims = json::object();

  const Time now = rules.now ? rules.now() : std::chrono::system_clock::now();
  const auto exp = Instant(*claims, "exp");
  // exp is required. With exp at 1000 seconds, the token is accepted up to and including 1060.
  if (!exp || now > *exp + kLeeway) throw Invalid("expired");
  // nbf is optional. With nbf at 1000 seconds, the token is accepted from 940 on.
  if (const auto nbf = Instant(*claims, "nbf"); nbf && now + kLeeway < *nbf) {
    throw Invalid("not valid yet");
  }
  const std::string iss = Text(*claims, "iss");
  if (!IssuerAccepted(rules, iss)) throw Invalid("issuer " + text::Quote(iss));
  // aud may be one string or an array; it is enough that this client's id is among the values.
  if (!contains(stringList(*claims, "aud"), rules.client_id)) throw Invalid("audience");
  if (Text(*claims, "sub").empty()) throw Invalid("no subject");
  return *claims;
}

Identity VerifyAccessToken(const TokenRules& rules, const std::string& raw) {
  json claims = VerifyToken(rules, raw);
  if (Text(claims, "token_use") != "access") throw Invalid("not an access token");
  return identityFrom(claims);
}

Identity VerifyIDToken(const TokenRules& rules, const std::string& raw, const std::string& nonce) {
  json claims = VerifyToken(rules, raw);
  // The mere presence of token_use is refused, whatever its value. As VerifyAccessToken requires
  // that claim, no token can pass as both kinds.
  if (claims.contains("token_use")) throw Invalid("not an ID token");
  // An empty nonce means that the caller expects none, and the token's own nonce is then ignored.
  if (!nonce.empty()) {
    auto it = claims.find("nonce");
    if (it == claims.end() || !it->is_string() || it->get<std::string>() != nonce) {
      throw Invalid("nonce mismatch");
    }
  }
  return identityFrom(claims);
}

// Call it only with claims from VerifyToken, since it trusts what it is given. Missing text claims
// become empty strings and missing lists empty lists.
Identity identityFrom(const json& claims) {
  Identity id;
  id.Subject = Text(claims, "sub");
  id.TenantID = Text(claims, "tid");
  id.Email = Text(claims, "email");
  auto ev = claims.find("email_verified");
  // Only a JSON true counts; the string "true" or the number 1 reads as not verified.
  id.EmailVerified = ev != claims.end() && ev->is_boolean() && ev->get<bool>();
  id.Name = Text(claims, "name");
  id.Roles = stringList(claims, "roles");
  id.Permissions = stringList(claims, "permissions");
  id.AMR = stringList(claims, "amr");
  id.IDP = Text(claims, "idp");
  id.HomeTenantID = Text(claims, "home_tid");
  id.HomeSubject = Text(claims, "home_oid");
  id.Issuer = Text(claims, "iss");
  // This is the token's own expiry, without the 60 seconds of tolerance used during verification.
  id.Expiry = Instant(claims, "exp");
  id.Claims = claims;
  return id;
}

}  // namespace iam
