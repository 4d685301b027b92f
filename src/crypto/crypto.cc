/*
 * Wraps OpenSSL behind plain strings: raw bytes come in as string views and go out as std::string.
 * RandomString and NewPKCE chain the other functions, passing random bytes or a digest through the
 * base64url encoder. An RSA key is assembled once from its two numbers and then held by a shared
 * pointer whose last owner frees it; Verify only uses it. Undecodable text gives no value, a
 * refused key a null pointer and a failed verification false, while a failing random source ends
 * the process.
 */
#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {
namespace {
// A character's position is its 6-bit value. Base64URLDecode spells out the same order as ranges
// (26 for 'a', 52 for '0', 62 and 63 for the last two), so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 1 byte gives 2, 3 bytes give 4 and 32
  // bytes give 43.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the cast, a byte from 0x80 up could be negative where char is signed, and its sign
  // bits would overwrite the neighbouring bytes in v.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A lone last byte fills 8 of 12 bits, the other 4 being zero: "M" (0x4D) splits into 19 and 16,
  // written "TQ". Two last bytes give three characters in the same way.
  if (data.size() - i == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // acc is never cleared: old bits move up and fall off the unsigned value, and only the lowest
    // bits count. At most 12 bits are pending here. For "TQ", acc is 19 * 64 + 16 = 1232; shifted
    // right by 4 it gives 77, "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Returns the 32 raw bytes of the digest, not hexadecimal text.
std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // OpenSSL takes the length as an int, so n must fit in one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    // The buffer starts as zeros, so carrying on could hand out predictable secrets; stopping
    // leaves no caller an error to overlook.
    std::abort();
  }
  return out;
}

// Both numbers are unsigned and big-endian, so the bytes 01 00 01 mean 65537. The result is null
// if a step fails or either number is zero.
std::shared_ptr<const RSAPublicKey> RSAPublicKey::FromComponents(std::string_view n,
                                                                 std::string_view e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  // The order matters: both numbers are pushed before the parameter array is built, and the
  // context is initialised before it takes the array. The first failure skips the rest and leaves
  // pkey null.
  if (bn_n && bn_e && bld && ctx && !BN_is_zero(bn_n) && !BN_is_zero(bn_e) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) > 0) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0) pkey = nullptr;
  }
  // Reached on success and failure alike, since these functions accept null. The numbers are freed
  // last because the builder refers to them until the array exists; the finished key does not
  // depend on them.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn_n);
  BN_free(bn_e);
  if (pkey == nullptr) return nullptr;
  // The constructor is private, so std::make_shared cannot be used. From the next line on, the
  // object owns pkey and its destructor releases it.
  auto key = std::shared_ptr<RSAPublicKey>(new RSAPublicKey());
  key->pkey_ = pkey;
  return key;
}

RSAPublicKey::~RSAPublicKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// Each call has its own digest context, so concurrent calls share only the key. OpenSSL reports a
// mismatch as 0 and other failures possibly as negative numbers; comparing with 1 makes them all
// false.
bool RSAPublicKey::Verify(std::string_view message, std::string_view signature) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr,
                                 static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestVerify(
                md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// n counts random bytes, not characters of the result.
std::string RandomString(size_t n) { return Base64URLEncode(RandomBytes(n)); }

std::pair<std::string, std::string> NewPKCE() {
  std::string verifier = RandomString(32);
  // The challenge is the hash of the verifier's text, not of the 32 bytes behind it, because the
  // server recomputes it from the text it receives.
  return {verifier, Base64URLEncode(SHA256(verifier))};
}

}  // namespace crypto
