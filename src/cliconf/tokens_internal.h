// The pieces of the token code that tests reach directly; not for other modules.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cliconf/tokens.h"

namespace cliconf {

// The identity client of the "common" issuer under the REST endpoint; kOAuthClientID when the
// client id is empty.
std::unique_ptr<iam::Client> identity(const std::string& rest_endpoint,
                                      const std::string& client_id,
                                      const std::string& redirect_url);

Session sessionFrom(const iam::Tokens& t);
bool needsRefresh(const Config& c);
// Current exactly when the expiry lies more than 60 seconds after now.
bool accessCurrent(const std::string& expires_at, std::chrono::system_clock::time_point now);

// Service principals (client-credentials grant), cached per process by endpoint, tenant and id.
std::string principalToken(const net::Context& ctx, const std::string& rest_endpoint, Principal p);
}  // namespace cliconf
