// FakeIdp: a loopback OpenID Connect provider. It generates real RSA keys, serves discovery,
// JWKS, authorisation, token and revocation endpoints for any tenant under /iam/, signs RS256
// tokens with the claims a test asks for, and records every request.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"

namespace support {

// A real RSA key pair for signing test tokens.
class SigningKey {
 public:
  explicit SigningKey(std::string kid);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& Kid() const { return kid_; }
  nlohmann::json JWK() const;  // {"kty":"RSA","kid":..,"use":"sig","alg":"RS256","n":..,"e":..}
  // header.claims.signature with the given header (alg RS256 and this kid by default).
  std::string Sign(const nlohmann::json& claims, nlohmann::json header = nullptr) const;
  // Signs two segments exactly as given: header_b64 + "." + payload_b64.
  std::string SignSegments(const std::string& header_b64, const std::string& payload_b64) const;

 private:
  std::string kid_;
  void* pkey_ = nullptr;  // EVP_PKEY*
};

class FakeIdp : public FakeHttpServer {
 public:
  FakeIdp();
  ~FakeIdp() override { Stop(); }  // a delayed answer may still be running

  std::string Issuer(const std::string& tenant = "common") const {
    return Base() + "/iam/" + tenant;
  }
  const SigningKey& Key() const { return *key_; }
  // Publishes a new key in place of the old one; later tokens are signed with it.
  void RotateKey(const std::string& kid);

  // Standard claims of a token for client_id: iss (tenant t1 under this base), aud, sub,
  // email, an hour of life. Merge extra over them.
  nlohmann::json Claims(const std::string& client_id, const nlohmann::json& extra = {}) const;
  std::string Sign(const nlohmann::json& claims) const { return key_->Sign(claims); }

  // What the token endpoint answers when nothing is scripted: a signed access token for the
  // requesting client (token_use "access"), a new refresh token, expires_in and, when
  // id_tokens is set, a signed ID token (with the e-mail claim).
  std::atomic<int> expires_in{3600};
  std::atomic<bool> id_tokens{true};
  std::atomic<bool> refresh_tokens{true};  // whether answers carry a refresh token
  std::atomic<int> token_delay_ms{0};      // held back before each default token answer
  std::string email = "user@example.com";
  int TokensIssued() const { return issued_; }

  // The token the last default token answer carried.
  std::string LastAccessToken() const;

 private:
  Reply Handle(const RecordedRequest& r);

  std::shared_ptr<SigningKey> key_;
  std::atomic<int> issued_{0};
  mutable std::mutex idp_mu_;
  std::string last_access_;
  std::map<std::string, std::string> codes_;  // code -> nonce
};

}  // namespace support
