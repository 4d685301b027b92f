// The sandbox's identity service: an RSA key kept in the data directory, RS256 tokens with the
// claims the CLI verifies, and the discovery, key-set and token endpoints.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace sandbox {

// A big-number parameter of a key ("n", "e") as big-endian bytes. Throws orbelin::Error.
std::string BigNum(EVP_PKEY* key, const char* name);

class Signer {
 public:
  // The PEM key at path, or a new 2048-bit key written there with mode 0600. Throws
  // orbelin::Error with the file system's words.
  static std::unique_ptr<Signer> LoadOrCreate(const std::string& path);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // header.claims.signature, RS256 with this key's kid.
  std::string Sign(const nlohmann::json& claims) const;
  // {"keys":[{"kty":"RSA","kid":..,"use":"sig","alg":"RS256","n":..,"e":..}]}
  nlohmann::json JWKS() const;
  const std::string& Kid() const { return kid_; }

 private:
  Signer() = default;
  void* pkey_ = nullptr;  // EVP_PKEY*
  std::string kid_;
};

class Store;

// HMAC-SHA256 of data under a random key of the store kept for purpose (made on first use), in
// unpadded base64url: values the sandbox can recompute but nobody else can make (page tokens,
// a refresh token's successor).
std::string KeyedHash(Store& store, const std::string& purpose, std::string_view data);

// Secrets (codes, refresh tokens, principal secrets, console sessions) are kept only under
// their SHA-256, in unpadded base64url; that is also PKCE's S256 transform of a verifier.
std::string HashID(std::string_view secret);
// Whether a secret someone presented is the expected one, in constant time; an empty one never
// is.
bool SameSecret(std::string_view presented, std::string_view expected);

// The OAuth client id the CLI signs in with; tokens are issued for it.
inline constexpr const char* kClientID = "brellow-cli";

// The console's OAuth client: its codes go only to the console's own callback, on the
// sandbox's address, and are redeemed inside the sandbox.
inline constexpr const char* kConsoleClientID = "orbelin-sandbox-console";
inline constexpr const char* kConsoleCallback = "/console/callback";

// A signed access token for a user of a tenant, issued by base + "/iam/" + tenant.
// session: the sign-in (refresh token family) the token belongs to, as its "sid" claim, so
// that ending the sign-in ends its access tokens too; empty for tokens of no sign-in.
std::string AccessToken(const Signer& signer, const std::string& base, const std::string& tenant,
                        const std::string& subject, const std::string& email,
                        std::chrono::seconds lifetime, const std::string& session = "");

}  // namespace sandbox
