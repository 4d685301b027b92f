// The identity client's side of verification: the provider's published keys, fetched through
// discovery and cached, as the source of iam/token.h's checks.
#include <fmt/format.h>

#include "iam/client.h"
#include "text/quote.h"

namespace iam {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A cached key set younger than this is used without asking the provider. At 600 seconds or older,
// even a known kid causes a fetch.
constexpr auto kKeysFresh = 600s;
// Least age of the cached set before an unknown kid causes a fetch, so a stream of tokens with
// made-up kids can't send one request each.
constexpr auto kUnknownKeyRefetch = 30s;

// A missing field and one that is not a string both read as empty.
std::string Text(const json& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The key source holds ctx by reference, so the rules must not outlive it; the callers below use
// them within one expression.
TokenRules Client::rules(const net::Context& ctx) {
  return TokenRules{cfg_.Issuer, base_, cfg_.ClientID,
                    [this, &ctx](const std::string& kid) { return key(ctx, kid); }, now_};
}

bool Client::issuerOK(const std::string& iss) const {
  return IssuerAccepted(TokenRules{cfg_.Issuer, base_, cfg_.ClientID, nullptr, nullptr}, iss);
}

// Looks in the cache under the lock, fetches without it, then stores under it again, so slow
// requests don't block other callers. Two callers may therefore fetch at once, and the later store
// stays.
std::shared_ptr<const crypto::RSAPublicKey> Client::key(const net::Context& ctx,
                                                        const std::string& kid) {
  std::shared_ptr<const crypto::RSAPublicKey> found;
  bool have_set = false;
  auto age = std::chrono::system_clock::duration::max();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_) {
      have_set = true;
      age = now_() - keysAt_;
      if (auto it = keys_->find(kid); it != keys_->end()) found = it->second;
    }
  }
  if (found && age < kKeysFresh) return found;
  // With a set 10 seconds old an unknown kid fails here; at 45 seconds it goes on to a fetch,
  // which picks up a newly published key.
  if (!found && have_set && age < kUnknownKeyRefetch) {
    throw orbelin::Error("iam: unknown signing key " + text::Quote(kid));
  }
  const Discovery d = Discover(ctx);
  json set;
  try {
    getJSON(ctx, d.JWKSURI, set);
  } catch (const orbelin::Error& e) {
    if (found) return found;  // a stale key beats no key while the provider is away
    throw orbelin::Error(fmt::format("iam: signing keys: {}", e.what()), e);
  }
  std::map<std::string, std::shared_ptr<const crypto::RSAPublicKey>> keys;
  if (set.is_object()) {
    if (auto it = set.find("keys"); it != set.end() && it->is_array()) {
      for (const json& jwk : *it) {
        if (!jwk.is_object() || Text(jwk, "kty") != "RSA") continue;
        auto n = crypto::Base64URLDecode(Text(jwk, "n"));
        auto e = crypto::Base64URLDecode(Text(jwk, "e"));
        // The exponent may take at most four bytes; the common 65537 takes three. An unusable
        // entry is skipped, leaving the others usable.
        if (!n || !e || e->size() > 4) continue;
        auto k = crypto::RSAPublicKey::FromComponents(*n, *e);
        if (!k) continue;
        keys[Text(jwk, "kid")] = k;
      }
    }
  }
  std::shared_ptr<const crypto::RSAPublicKey> result;
  if (auto it = keys.find(kid); it != keys.end()) result = it->second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keys_ = std::move(keys);
    keysAt_ = now_();
  }
  if (!result) throw orbelin::Error("iam: unknown signing key " + text::Quote(kid));
  return result;
}

json Client::verify(const net::Context& ctx, const std::string& raw) {
  return VerifyToken(rules(ctx), raw);
}

Identity Client::VerifyAccessToken(const net::Context& ctx, const std::string& raw) {
  return iam::VerifyAccessToken(rules(ctx), raw);
}

Identity Client::VerifyIDToken(const net::Context& ctx, const std::string& raw,
                               const std::string& nonce) {
  return iam::VerifyIDToken(rules(ctx), raw, nonce);
}

}  // namespace iam
