// Token verification: any token text against a real RSA key set, and any key-set document
// against a real signed token. Failures are orbelin::Error wrapping ErrInvalidToken, or errors
// about the key set; never a crash.
#include "base/error.h"
#include "fuzz_identity.h"
#include "support/idp.h"

namespace {

std::shared_ptr<fuzz::EchoTransport> g_http;
support::SigningKey* g_key;
std::unique_ptr<iam::Client> g_cached;  // keeps its key cache: the token path alone
std::string g_keys;                     // the real key set
std::string g_token;                    // valid, signed with g_key

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  g_http = std::make_shared<fuzz::EchoTransport>();
  g_key = new support::SigningKey("k1");
  fuzz::ServeDiscovery(*g_http);
  g_keys = nlohmann::json{{"keys", {g_key->JWK()}}}.dump();
  g_cached = fuzz::IdentityClient(g_http);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  g_token = g_key->Sign({{"iss", fuzz::Issuer()},
                         {"sub", "u1"},
                         {"aud", "fuzz"},
                         {"exp", now + 86400 * 365},
                         {"iat", now},
                         {"tid", "t1"}});
  return 0;
}

// The first byte's low bit picks the key-set document (1) or the token (0); the rest is it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const net::Context ctx = net::Context::Background();
  try {
    if (data[0] & 1) {
      // A new client fetches the document to check a valid token.
      g_http->Set(in);
      fuzz::IdentityClient(g_http)->VerifyAccessToken(ctx, g_token);
    } else {
      // An unknown key id makes the client fetch the keys again: always the real ones here.
      g_http->Set(g_keys);
      g_cached->VerifyAccessToken(ctx, in);
    }
  } catch (const orbelin::Error&) {
  }
  return 0;
}
