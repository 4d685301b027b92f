// Access tokens: the one way to a current bearer token (ORBELIN_TOKEN, a service principal,
// or the stored session refreshed under the lock file), and the session's refresh and revoke.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cliconf/config.h"
#include "iam/client.h"
#include "net/context.h"

namespace cliconf {

// The OAuth client id of this program at the identity service.
inline constexpr const char* kOAuthClientID = "brellow-cli";
// A session counts as current while it has more than this left; a cached principal token too.
inline constexpr std::chrono::seconds kExpiryMargin{60};

// The configuration in force with a session that is current or cannot be refreshed. When the
// stored session nears expiry, refreshes it once across processes: exclusive lock on
// config.json.lock, re-read, refresh, save. Throws "session expired; run orbelin login: %w" when
// the refresh fails (the file is left untouched), or the system's error for the lock.
Config EnsureAccessToken();

// Changes the stored configuration on a fresh read under the lock a refresh takes, then saves
// it, so that a change made meanwhile by another process (a refreshed session, another app) is
// not written over with what this one read earlier.
void Update(const std::function<void(Config&)>& change);
// The same for the configuration file at path (another profile's).
void UpdateFile(const std::string& path, const std::function<void(Config&)>& change);

// A current token: ORBELIN_TOKEN, else the principal's, else the stored session's. Throws
// "not signed in; run orbelin login" when there is none.
std::string AccessToken(const net::Context& ctx);

// The two sides a token is sent to.
enum class Side { GRPC, REST };
// The stored session (its access token, a refreshed one, a stored principal's) goes only to the
// profile's own addresses: when ORBELIN_GRPC or ORBELIN_REST names another for side and no
// ORBELIN_TOKEN or principal from the environment is in force, throws one line saying so and
// how to send a token there. Nothing is sent anywhere before it.
void CheckSessionGoesTo(const Config& c, Side side);

// A token that needs no network to obtain: ORBELIN_TOKEN, else the stored session's while it
// is current (or cannot be refreshed). Never refreshes, takes no lock, asks no identity service;
// empty when there is none. For work that must stay quick and quiet, such as shell completion.
std::string StoredToken(const Config& c);

Session Refresh(const std::string& rest_endpoint, const std::string& client_id,
                const std::string& refresh_token);
void Revoke(const std::string& rest_endpoint, const std::string& client_id,
            const std::string& refresh_token);

void CheckPrincipal(const net::Context& ctx, const std::string& rest_endpoint, Principal p);

// The REST endpoint without its trailing slashes.
std::string TrimSlashes(std::string s);

}  // namespace cliconf
