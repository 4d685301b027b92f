// The few cryptographic pieces the identity client and the sandbox's identity service share,
// over OpenSSL 3: random bytes, SHA-256, unpadded base64url, PKCE, and
// RSASSA-PKCS1-v1_5/SHA-256 verification. Nothing here reaches the network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace crypto {

// Unpadded base64url.
std::string Base64URLEncode(std::string_view data);
// Strict unpadded base64url: "=" or a character outside the URL-safe alphabet is an error.
std::optional<std::string> Base64URLDecode(std::string_view text);

std::string SHA256(std::string_view data);
// n bytes from the system's cryptographic random source; aborts the process if it fails.
std::string RandomBytes(size_t n);

// n random bytes as unpadded base64url (16 bytes: 22 characters).
std::string RandomString(size_t n);
// A PKCE verifier (43 characters) and its S256 challenge.
std::pair<std::string, std::string> NewPKCE();

// An RSA public key; immutable once built, safe to share between threads.
class RSAPublicKey {
 public:
  // From the big-endian bytes of the modulus and the exponent; none when OpenSSL refuses them.
  static std::shared_ptr<const RSAPublicKey> FromComponents(std::string_view n, std::string_view e);
  ~RSAPublicKey();
  RSAPublicKey(const RSAPublicKey&) = delete;
  RSAPublicKey& operator=(const RSAPublicKey&) = delete;

  // RSASSA-PKCS1-v1_5 with SHA-256 over message.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  RSAPublicKey() = default;
  void* pkey_ = nullptr;  // EVP_PKEY*
};

}  // namespace crypto
