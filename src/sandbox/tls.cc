/*
 * Makes a self-signed P-256 authority and a server certificate signed by it, and keeps both, with
 * their keys, as PEM files in one folder. EnsureTLS generates the set only when the authority's
 * certificate, the server's certificate or the server's key is missing, then reads the server pair
 * back from disk, so first and later runs return what the files hold. NewKey supplies the keys,
 * NewCert fills and signs a certificate through AddExtension, and PEMOf turns either into text.
 */
#include "sandbox/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "base/error.h"
#include "base/file.h"

namespace sandbox {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void Fail(const std::string& what) {
  throw orbelin::Error("make the sandbox's TLS certificate: " + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) Fail("key generation failed");
  return key;
}

// The value is in OpenSSL's configuration syntax. The context supplies both certificates, from
// which "hash" and "keyid:always" derive their identifiers, so cert needs its public key, and
// issuer its subject key identifier, beforehand.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate of subject cn for key, valid from an hour ago for days, signed by signer (its
// own key when issuer is null: self-signed).
Cert NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer, long days) {
  Cert cert(X509_new(), X509_free);
  // X.509 numbers versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orbelin-sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* from = issuer != nullptr ? issuer : cert.get();
  if (issuer == nullptr) {
    // With pathlen:0 the authority can sign server certificates but no further authority below it.
    AddExtension(cert.get(), from, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert.get(), from, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), from, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), from, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), from, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), from, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), from, NID_subject_alt_name,
                 "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
    AddExtension(cert.get(), from, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers every field, so nothing may be changed after this.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) Fail("signing failed");
  return cert;
}

// The data pointer leads into the BIO's own buffer, so the string is copied out before the BIO is
// freed.
std::string PEMOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PEMOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

TLSFiles EnsureTLS(const std::string& dir) {
  TLSFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem", "", ""};
  // One missing file replaces the whole set, authority included, so clients holding a copy of the
  // old ca.pem need the new one.
  if (!Exists(f.ca) || !Exists(f.cert) || !Exists(f.key)) {
    const Key ca_key = NewKey();
    const Cert ca =
        NewCert(ca_key.get(), "orbelin-sandbox local authority", nullptr, ca_key.get(), 3650);
    const Key key = NewKey();
    const Cert cert = NewCert(key.get(), "localhost", ca.get(), ca_key.get(), 825);
    // Keys first: a certificate without its key is of no use, and the files are made once.
    orbelin::AtomicFile(dir + "/ca-key.pem", 0600).Commit(PEMOf(ca_key.get()));
    orbelin::AtomicFile(f.key, 0600).Commit(PEMOf(key.get()));
    // TLS expects the server's own certificate first in the chain, then its signer's.
    orbelin::AtomicFile(f.cert, 0600).Commit(PEMOf(cert.get()) + PEMOf(ca.get()));
    orbelin::AtomicFile(f.ca, 0644).Commit(PEMOf(ca.get()));
  }
  f.cert_pem = orbelin::ReadFile(f.cert, 1 << 20, f.cert + " is too large", true);
  f.key_pem = orbelin::ReadFile(f.key, 1 << 20, f.key + " is too large", true);
  return f;
}

}  // namespace sandbox
