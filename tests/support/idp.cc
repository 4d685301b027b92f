/*
 * Plays the identity provider for a client under test, answering from memory with locally signed
 * tokens. Handle receives the requests that no script answers, splits the tenant from the path and
 * picks the endpoint by method and remaining path. State passes between requests: /authorize
 * stores the nonce under a new code, and /token finds it by that code and puts it in the ID token.
 * The codes and the last access token are touched under idp_mu_.
 */
#include "support/idp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "crypto/crypto.h"
#include "net/http.h"

namespace support {

using nlohmann::json;

namespace {

// Returns the number's bytes with no leading zeros, the form a JWK wants. The usual RSA exponent
// 65537 gives the three bytes 01 00 01, which encode as AQAB.
std::string BigEndian(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  // With bn null on entry, OpenSSL allocates the number and the caller owns it, hence the BN_free
  // below.
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("no key param");
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SigningKey::SigningKey(std::string kid) : kid_(std::move(kid)) {
  pkey_ = EVP_RSA_gen(2048);
  if (pkey_ == nullptr) throw std::runtime_error("RSA key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

json SigningKey::JWK() const {
  auto* pkey = static_cast<EVP_PKEY*>(pkey_);
  return {{"kty", "RSA"},
          {"kid", kid_},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", crypto::Base64URLEncode(BigEndian(pkey, OSSL_PKEY_PARAM_RSA_N))},
          {"e", crypto::Base64URLEncode(BigEndian(pkey, OSSL_PKEY_PARAM_RSA_E))}};
}

std::string SigningKey::Sign(const json& claims, json header) const {
  // A null header gets the defaults; json::object() is signed as it stands, so a test can make a
  // token with no alg or kid.
  if (header.is_null()) header = {{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}};
  return SignSegments(crypto::Base64URLEncode(header.dump()),
                      crypto::Base64URLEncode(claims.dump()));
}

std::string SigningKey::SignSegments(const std::string& header_b64,
                                     const std::string& payload_b64) const {
  const std::string input = header_b64 + "." + payload_b64;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // With no output buffer, EVP_DigestSign only reports the largest signature size, so sig can be
  // sized before the call that signs.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error("signing failed");
  }
  sig.resize(len);
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return input + "." + crypto::Base64URLEncode(sig);
}

namespace {
// Key generation is slow; tests of one process share the first key.
std::shared_ptr<SigningKey> SharedKey() {
  // RotateKey replaces one provider's pointer, not this object, so the others keep using k1.
  static std::shared_ptr<SigningKey> key = std::make_shared<SigningKey>("k1");
  return key;
}
}  // namespace

FakeIdp::FakeIdp()
    : FakeHttpServer([this](const RecordedRequest& r) { return Handle(r); }), key_(SharedKey()) {}

void FakeIdp::RotateKey(const std::string& kid) {
  // Made before the lock is taken, so that slow key generation does not hold up requests waiting
  // for idp_mu_.
  auto key = std::make_shared<SigningKey>(kid);
  std::lock_guard<std::mutex> lock(idp_mu_);
  key_ = key;
}

json FakeIdp::Claims(const std::string& client_id, const json& extra) const {
  json c = {{"iss", Issuer("t1")}, {"aud", client_id}, {"sub", "user-1"},    {"tid", "t1"},
            {"email", email},      {"iat", Now()},     {"exp", Now() + 3600}};
  // An extra claim replaces a standard one of the same name; a null extra, the default, adds
  // nothing.
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

std::string FakeIdp::LastAccessToken() const {
  std::lock_guard<std::mutex> lock(idp_mu_);
  return last_access_;
}

Reply FakeIdp::Handle(const RecordedRequest& r) {
  // /iam/<tenant>/<rest>
  const std::string prefix = "/iam/";
  if (r.path.rfind(prefix, 0) != 0) return Reply{404, "{}"};
  // For /iam/t1/keys this slash is at index 7, giving tenant t1 and rest /keys. /iam/t1 has no
  // such slash and gets 404.
  const size_t slash = r.path.find('/', prefix.size());
  if (slash == std::string::npos) return Reply{404, "{}"};
  const std::string tenant = r.path.substr(prefix.size(), slash - prefix.size());
  const std::string rest = r.path.substr(slash);
  const std::string issuer = Issuer(tenant);

  if (r.method == "GET" && rest == "/.well-known/openid-configuration") {
    json d = {{"issuer", issuer},
              {"authorization_endpoint", issuer + "/authorize"},
              {"token_endpoint", issuer + "/token"},
              {"userinfo_endpoint", issuer + "/userinfo"},
              {"jwks_uri", issuer + "/keys"},
              {"end_session_endpoint", issuer + "/logout"},
              {"revocation_endpoint", issuer + "/revoke"}};
    return Reply{200, d.dump()};
  }
  if (r.method == "GET" && rest == "/keys") {
    std::lock_guard<std::mutex> lock(idp_mu_);
    return Reply{200, json{{"keys", json::array({key_->JWK()})}}.dump()};
  }
  if (r.method == "GET" && rest == "/authorize") {
    // Signs the user in at once and sends the browser back with a code.
    const size_t q = r.target.find('?');
    auto query = ParseForm(q == std::string::npos ? "" : r.target.substr(q + 1));
    const auto first = [&](const char* k) {
      return query.count(k) && !query[k].empty() ? query[k][0] : std::string();
    };
    const std::string code = "code-" + std::to_string(++issued_);
    {
      std::lock_guard<std::mutex> lock(idp_mu_);
      // Without a nonce in the query an empty string is stored, which /token takes as nothing to
      // copy.
      codes_[code] = first("nonce");
    }
    const std::string location = first("redirect_uri") + "?code=" + wire::QueryEscape(code) +
                                 "&state=" + wire::QueryEscape(first("state"));
    return Reply{302, "", "text/plain", {{"Location", location}}};
  }
  if (r.method == "POST" && rest == "/token") {
    std::string client_id = r.Form("client_id");
    if (client_id.empty()) {
      // HTTP Basic: the id before the colon, form-escaped.
      const std::string auth = r.Header("authorization");
      if (auth.rfind("Basic ", 0) == 0) {
        // Decode standard base64.
        std::string b64 = auth.substr(6);
        // The decoder takes the URL-safe alphabet without padding, so ab+/cQ== first becomes
        // ab-_cQ.
        for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        auto raw = crypto::Base64URLDecode(b64);
        if (raw) {
          // Relies on ParseForm returning text without an equals sign as a key, so my%20app:pw
          // yields the client id "my app".
          const auto creds = ParseForm(raw->substr(0, raw->find(':')));
          client_id = creds.empty() ? "" : creds.begin()->first;
        }
      }
    }
    // The counter also numbers codes: after code-1 the next token answer has n 2 and refresh token
    // rt-2. As a claim, n keeps tokens made within the same second distinct.
    const int n = ++issued_;
    json access_claims = Claims(client_id, {{"token_use", "access"}, {"n", n}});
    json answer = {{"access_token", Sign(access_claims)},
                   {"token_type", "Bearer"},
                   {"scope", "openid profile email offline_access"}};
    if (refresh_tokens) answer["refresh_token"] = "rt-" + std::to_string(n);
    // Zero or less leaves the field out of the answer; the default exp claim still gives an hour.
    if (expires_in > 0) answer["expires_in"] = expires_in.load();
    // Sleeps before idp_mu_ is taken, so the delay does not block other requests.
    if (token_delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(token_delay_ms.load()));
    }
    // Client credentials involve no user, hence no ID token. A refresh request sends no code, so
    // its ID token has no nonce.
    if (id_tokens && r.Form("grant_type") != "client_credentials") {
      json id_claims = Claims(client_id, {{"n", n}});
      std::lock_guard<std::mutex> lock(idp_mu_);
      if (auto it = codes_.find(r.Form("code")); it != codes_.end() && !it->second.empty()) {
        id_claims["nonce"] = it->second;
      }
      answer["id_token"] = key_->Sign(id_claims);
    }
    std::lock_guard<std::mutex> lock(idp_mu_);
    last_access_ = answer["access_token"];
    return Reply{200, answer.dump()};
  }
  if (r.method == "POST" && rest == "/revoke") return Reply{200, ""};
  return Reply{404, R"({"error":"not_found"})"};
}

}  // namespace support
