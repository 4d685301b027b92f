// Token verification with a cached key against its floor: one bare RSA-2048 verify plus the
// JSON parsing of the claims.
#include <benchmark/benchmark.h>

#include "iam/client.h"
#include "support/idp.h"

namespace {

// Both benchmarks draw on one Setup, built on first use, so they check the same token against the
// same key. One goes through the client's whole verify; the other repeats just the signature check
// and the claims parse, so the gap between them is what the client adds.
struct Setup {
  support::FakeIdp idp;
  std::unique_ptr<iam::Client> client;
  std::string token;
  Setup() {
    client = iam::Client::New({.Issuer = idp.Issuer("common"), .ClientID = "cli"});
    token = idp.Sign(idp.Claims("cli", {{"token_use", "access"}}));
    client->verify(net::Context::Background(), token);  // fills the key cache
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_VerifyCachedKey(benchmark::State& state) {
  Setup& s = Shared();
  const auto ctx = net::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(s.client->verify(ctx, s.token));
}
BENCHMARK(BM_VerifyCachedKey);

void BM_BareRSAVerifyAndClaims(benchmark::State& state) {
  Setup& s = Shared();
  const auto jwk = s.idp.Key().JWK();
  auto key =
      crypto::RSAPublicKey::FromComponents(*crypto::Base64URLDecode(jwk["n"].get<std::string>()),
                                           *crypto::Base64URLDecode(jwk["e"].get<std::string>()));
  // For a token h.p.s, input is h.p, the text the signature covers, and payload is p decoded.
  // Splitting, decoding and building the key stay ahead of the loop, so they are not timed.
  const size_t dot2 = s.token.rfind('.');
  const std::string input = s.token.substr(0, dot2);
  const std::string sig = *crypto::Base64URLDecode(s.token.substr(dot2 + 1));
  const std::string payload = *crypto::Base64URLDecode(input.substr(input.find('.') + 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(key->Verify(input, sig));
    benchmark::DoNotOptimize(nlohmann::json::parse(payload));
  }
}
BENCHMARK(BM_BareRSAVerifyAndClaims);

}  // namespace

BENCHMARK_MAIN();
