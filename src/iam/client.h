// iam: a small OpenID Connect client for the cloud service's identity service: discovery,
// PKCE, the authorisation URL, the token and revocation endpoints, and RS256 verification of
// every token it receives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "iam/token.h"
#include "net/context.h"
#include "net/http.h"

namespace iam {

struct Config {
  std::string Issuer;  // base address + "/iam/" + tenant ("common" accepts any tenant)
  std::string ClientID;
  std::string ClientSecret;  // empty: a public client
  std::string RedirectURL;
  std::string PostLogoutRedirectURL;
  std::vector<std::string> Scopes;              // empty: openid profile email offline_access
  std::shared_ptr<net::HttpClient> HTTPClient;  // none: a client with a 15-second time-out
  // With no HTTPClient: a PEM file of authorities trusted besides the system's (none: only the
  // system's).
  std::string CAFile;
};

struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;
  std::string JWKSURI;
  std::string EndSessionEndpoint;
  std::string RevocationEndpoint;
};

struct AuthOptions {
  std::string LoginHint;
  std::string Prompt;
  std::map<std::string, std::vector<std::string>> Extra;  // replaces parameters by name
};

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string Scope;
  Time Expiry;
  std::shared_ptr<const Identity> identity;
};

// An OAuth error answer: "iam: <code>" or "iam: <code>: <description>".
class Error : public orbelin::Error {
 public:
  Error(int status, std::string code, std::string description);
  int Status;
  std::string Code;
  std::string Description;
};

// The token endpoint answered, but what it issued did not verify (a key that could not be
// fetched, a signature that does not hold). The message is the verification's; tokens holds the
// answer as it came, for a caller that must not lose a refresh token the server has rotated.
class UnverifiedTokens : public orbelin::Error {
 public:
  UnverifiedTokens(const orbelin::Error& cause, Tokens answer)
      : orbelin::Error(cause.what(), cause), tokens(std::move(answer)) {}
  Tokens tokens;
};

// Thread-safe: mu_ guards the discovery and key caches; fetches happen outside it.
class Client {
 public:
  // Validates and normalises cfg; no network traffic. Throws orbelin::Error.
  static std::unique_ptr<Client> New(Config cfg);

  Discovery Discover(const net::Context& ctx);
  std::string AuthCodeURL(const net::Context& ctx, const std::string& state,
                          const std::string& nonce, const std::string& challenge,
                          const AuthOptions& opts);
  Tokens Exchange(const net::Context& ctx, const std::string& code, const std::string& verifier);
  Tokens Refresh(const net::Context& ctx, const std::string& refresh_token);
  void Revoke(const net::Context& ctx, const std::string& token);

  Identity VerifyAccessToken(const net::Context& ctx, const std::string& raw);
  Identity VerifyIDToken(const net::Context& ctx, const std::string& raw, const std::string& nonce);

  // The issuer's last path segment, and whether it is "common".
  std::string Tenant() const;
  bool anyTenant() const { return Tenant() == "common"; }
  bool issuerOK(const std::string& iss) const;

  const Config& cfg() const { return cfg_; }
  const std::string& base() const { return base_; }
  // Tests replace the clock to move time without sleeping.
  void SetClock(Clock now) { now_ = std::move(now); }

  // The claim set of a token whose form, signature and standard claims are valid.
  nlohmann::json verify(const net::Context& ctx, const std::string& raw);

 private:
  Client() = default;
  void getJSON(const net::Context& ctx, const std::string& url, nlohmann::json& dest);
  Tokens tokenRequest(const net::Context& ctx, wire::Form form);
  void post(const net::Context& ctx, const std::string& endpoint, wire::Form form,
            nlohmann::json* dest);
  std::shared_ptr<const crypto::RSAPublicKey> key(const net::Context& ctx, const std::string& kid);
  // The checks of iam/token.h with this client's issuer, audience, clock and keys.
  TokenRules rules(const net::Context& ctx);

  Config cfg_;
  std::shared_ptr<net::HttpClient> http_;
  std::string base_;
  Clock now_;
  std::mutex mu_;
  std::optional<Discovery> disco_;
  Time discoAt_;
  std::optional<std::map<std::string, std::shared_ptr<const crypto::RSAPublicKey>>> keys_;
  Time keysAt_;
};

constexpr size_t kMaxBody = 1 << 20;

}  // namespace iam
