// Access tokens: the one way to a current bearer token (ORBELIN_TOKEN, a service principal,
// or the stored session refreshed under the lock file), and the session's refresh and revoke.
#pragma once

#include <memory>
#include <string>

#include "cliconf/config.h"
#include "iam/client.h"
#include "net/context.h"

namespace cliconf {

// The configuration in force with a session that is current or cannot be refreshed. When the
// stored session nears expiry, refreshes it once across processes: exclusive lock on
// config.json.lock, re-read, refresh, save. Throws "session expired; run orbelin login: %w" when
// the refresh fails (the file is left untouched), or the system's error for the lock.
Config EnsureAccessToken();

// A current token: ORBELIN_TOKEN, else the principal's, else the stored session's. Throws
// "not signed in; run orbelin login" when there is none.
std::string AccessToken(const net::Context& ctx);

Session Refresh(const std::string& rest_endpoint, const std::string& client_id,
                const std::string& refresh_token);
void Revoke(const std::string& rest_endpoint, const std::string& client_id,
            const std::string& refresh_token);

// The identity client of the "common" issuer under the REST endpoint; "brellow-cli" when the
// client id is empty.
std::unique_ptr<iam::Client> identity(const std::string& rest_endpoint,
                                      const std::string& client_id,
                                      const std::string& redirect_url);

Session sessionFrom(const iam::Tokens& t);
bool needsRefresh(const Config& c);
// Current exactly when the expiry lies more than 60 seconds after now.
bool accessCurrent(const std::string& expires_at, std::chrono::system_clock::time_point now);

// Service principals (client-credentials grant), cached per process by endpoint, tenant and id.
std::string principalToken(const net::Context& ctx, const std::string& rest_endpoint,
                           Principal p);
void CheckPrincipal(const net::Context& ctx, const std::string& rest_endpoint, Principal p);

// The REST endpoint without its trailing slashes.
std::string TrimSlashes(std::string s);

}  // namespace cliconf
