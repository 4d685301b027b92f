// The identity service as the answer and token targets see it: a discovery document served by
// an in-memory transport, and clients of the "common" issuer that use that transport.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "iam/client.h"

namespace fuzz {

inline std::string Issuer() { return std::string(EchoTransport::kBase) + "/iam/common"; }

// Makes http answer discovery requests with a fixed document naming Issuer()'s endpoints.
inline void ServeDiscovery(EchoTransport& http) {
  const std::string issuer = Issuer();
  http.SetFor("openid-configuration",
              nlohmann::json{{"issuer", issuer},
                             {"authorization_endpoint", issuer + "/authorize"},
                             {"token_endpoint", issuer + "/token"},
                             {"jwks_uri", issuer + "/keys"}}
                  .dump());
}

// A new client (empty caches) of Issuer() over http.
inline std::unique_ptr<iam::Client> IdentityClient(std::shared_ptr<EchoTransport> http) {
  iam::Config cfg;
  cfg.Issuer = Issuer();
  cfg.ClientID = "fuzz";
  cfg.HTTPClient = std::move(http);
  return iam::Client::New(cfg);
}

}  // namespace fuzz
