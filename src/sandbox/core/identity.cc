/*
 * Keeps one RSA key in a PEM file and signs JSON Web Tokens with it, and hashes and compares the
 * secrets that clients present. LoadOrCreate must come first: it reads or publishes the key and
 * derives the key id that Sign puts in each token's header and JWKS publishes beside the public
 * numbers, by which a verifier matches the two. AccessToken only assembles claims and hands them
 * to Sign. The hash helpers do not touch the RSA key; KeyedHash keeps its own keys in the store,
 * so its values can be recomputed as long as the store's data lasts.
 */
#include "sandbox/core/identity.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "sandbox/core/store.h"

namespace sandbox {

std::string BigNum(EVP_PKEY* key, const char* name) {
  // With a null pointer OpenSSL allocates the number, and it is freed here. BN_num_bytes counts no
  // leading zeros, as a JWK requires: an exponent of 65537 gives the three bytes 01 00 01.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
    throw orbelin::Error("identity: the key has no parameter " + std::string(name));
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

namespace {

// Null means the file could not be opened, for whatever reason; one that opens but holds no key
// throws, so it is not taken for a missing one. The caller owns the key.
EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr) throw orbelin::Error("read " + path + ": not a PEM private key");
  return key;
}

}  // namespace

// Two processes may start on a fresh data directory at once (the server and `token`): the
// key is published with link(), which fails when one is already there, and the loser reads
// the winner's, so everyone signs with the same key.
std::unique_ptr<Signer> Signer::LoadOrCreate(const std::string& path) {
  auto s = std::unique_ptr<Signer>(new Signer());
  EVP_PKEY* key = ReadKey(path);
  if (key == nullptr) {
    key = EVP_RSA_gen(2048);
    if (key == nullptr) throw orbelin::Error("identity: cannot generate a key");
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(mem, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    const std::string pem(data, static_cast<size_t>(n));
    BIO_free(mem);
    // The process id keeps two starting processes off each other's temporary file. It lies beside
    // path because a hard link cannot cross file systems.
    const std::string tmp = path + ".new." + std::to_string(getpid());
    bool published = false;
    try {
      orbelin::AtomicFile file(tmp, 0600);
      file.Commit(pem);
      published = link(tmp.c_str(), path.c_str()) == 0;
      // Saved at once, since unlink may overwrite errno before it is examined.
      const int err = errno;
      unlink(tmp.c_str());
      if (!published && err != EEXIST) {
        throw orbelin::Error("write " + path + ": " + std::strerror(err));
      }
    } catch (...) {
      // The Signer does not own the key until pkey_ is set below, so it is freed by hand here.
      EVP_PKEY_free(key);
      throw;
    }
    if (!published) {
      EVP_PKEY_free(key);
      key = ReadKey(path);
      if (key == nullptr) throw orbelin::Error("read " + path + ": the key vanished");
    }
  }
  s->pkey_ = key;
  // Derived from the modulus alone, so every process that loads this key gets the same kid. 16
  // base64url characters keep 96 of the hash's 256 bits.
  s->kid_ =
      crypto::Base64URLEncode(crypto::SHA256(BigNum(key, OSSL_PKEY_PARAM_RSA_N))).substr(0, 16);
  return s;
}

// pkey_ is still null when LoadOrCreate throws; EVP_PKEY_free accepts that.
Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string Signer::Sign(const nlohmann::json& claims) const {
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}};
  // The signature covers this exact text, so the same string is signed and returned; dumping the
  // JSON again later could not be relied on to match.
  const std::string input =
      crypto::Base64URLEncode(header.dump()) + "." + crypto::Base64URLEncode(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign, with no buffer, only asks for the size: 256 bytes for a 2048-bit
  // key.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      sig.clear();
    }
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (sig.empty()) throw orbelin::Error("identity: signing failed");
  return input + "." + crypto::Base64URLEncode(sig);
}

nlohmann::json Signer::JWKS() const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  // Only the public modulus and exponent are read from the key, so the result can be published.
  return {{"keys",
           {{{"kty", "RSA"},
             {"kid", kid_},
             {"use", "sig"},
             {"alg", "RS256"},
             {"n", crypto::Base64URLEncode(BigNum(key, OSSL_PKEY_PARAM_RSA_N))},
             {"e", crypto::Base64URLEncode(BigNum(key, OSSL_PKEY_PARAM_RSA_E))}}}}};
}

std::string AccessToken(const Signer& signer, const std::string& base, const std::string& tenant,
                        const std::string& subject, const std::string& email,
                        std::chrono::seconds lifetime, const std::string& session) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Times are whole seconds since 1970, as JWT defines them. The random jti keeps two tokens apart
  // that are issued to one user within the same second.
  nlohmann::json claims = {{"iss", base + "/iam/" + tenant},
                           {"aud", kClientID},
                           {"sub", subject},
                           {"tid", tenant},
                           {"email", email},
                           {"email_verified", true},
                           {"token_use", "access"},
                           {"jti", crypto::Base64URLEncode(crypto::RandomBytes(12))},
                           {"iat", now},
                           {"exp", now + lifetime.count()}};
  if (!session.empty()) claims["sid"] = session;
  return signer.Sign(claims);
}

// No salt goes in, so equal secrets give equal ids and a row can be found by the hash of what was
// presented. The result has 43 characters.
std::string HashID(std::string_view secret) {
  return crypto::Base64URLEncode(crypto::SHA256(secret));
}

bool SameSecret(std::string_view presented, std::string_view expected) {
  // CRYPTO_memcmp needs equal lengths, so they are compared first; its time does not depend on
  // where the bytes differ.
  return !presented.empty() && presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

std::string KeyedHash(Store& store, const std::string& purpose, std::string_view data) {
  // Each purpose has its own key, so a value made for one does not pass for another.
  const std::string name = "key-" + purpose;
  std::string key = store.Meta(name).value_or("");
  if (key.empty()) {
    key = crypto::Base64URLEncode(crypto::RandomBytes(32));
    store.SetMeta(name, key);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The HMAC key is the stored base64url text itself, not the 32 bytes it encodes; decoding it
  // first would change every value already handed out.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &len) == nullptr) {
    throw orbelin::Error("HMAC-SHA256 failed");
  }
  return crypto::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace sandbox
