// Verification of the identity service's tokens without reaching it: JWS form, an RS256
// signature against a key the caller's source gives for the token's kid, and the standard
// claims (expiry and not-before with a 60-second leeway, issuer, audience, subject). The
// client's source fetches the published keys (iam/client.h); the sandbox hands over its own
// signer's key in process, so the server holds none of the client's HTTP code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

namespace iam {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// "iam: invalid token": every verification failure wraps it; test with orbelin::Is.
extern const orbelin::Error ErrInvalidToken;

// The verified claims of a token.
struct Identity {
  std::string Subject;
  std::string TenantID;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::vector<std::string> Roles;
  std::vector<std::string> Permissions;
  std::vector<std::string> AMR;
  std::string IDP;
  std::string HomeTenantID;
  std::string HomeSubject;
  std::string Issuer;
  std::optional<Time> Expiry;  // none when "exp" is missing or not a number
  nlohmann::json Claims;
};

// The claims as an Identity, reading each leniently.
Identity identityFrom(const nlohmann::json& claims);

// The key that signed a token, by its kid; throws orbelin::Error (its words become the
// verification's reason) when there is none.
using KeySource = std::function<std::shared_ptr<const crypto::RSAPublicKey>(const std::string&)>;

// What a token must hold, and where its key comes from. Cheap to build; immutable.
struct TokenRules {
  std::string issuer;     // base + "/iam/" + tenant; tenant "common" accepts any tenant's
  std::string base;       // the issuer less "/" + tenant
  std::string client_id;  // the audience
  KeySource keys;
  Clock now;  // none: the system clock
};

// Whether iss is one rules accepts: the issuer itself, or, for "common", any tenant's issuer
// under base.
bool IssuerAccepted(const TokenRules& rules, const std::string& iss);

// The claim set of a token whose form, signature and standard claims are valid. Throws
// orbelin::Error wrapping ErrInvalidToken naming what failed.
nlohmann::json VerifyToken(const TokenRules& rules, const std::string& raw);
// An access token ("token_use": "access") or an ID token (no "token_use"; the nonce checked
// when one is given), as an Identity.
Identity VerifyAccessToken(const TokenRules& rules, const std::string& raw);
Identity VerifyIDToken(const TokenRules& rules, const std::string& raw, const std::string& nonce);

}  // namespace iam
