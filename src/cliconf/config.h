// cliconf: the stored configuration (~/.orbelin/config.json), its defaults and the environment
// variables that override it. The file is the program's only persistent state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cliconf {

// A service principal's credentials. Shared by reference and never changed once built.
struct Principal {
  std::string ClientID;
  std::string Tenant;
  std::string Secret;      // written only when not empty
  std::string Federation;  // "github" uses a GitHub Actions OIDC token instead of a secret
};

// The outcome of a sign-in or refresh. Never written as such.
struct Session {
  std::string Token;
  std::string RefreshToken;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // none: unknown
  std::string Email;  // printed by login, never stored
};

struct Config {
  std::string Endpoint;      // gRPC address of the API, host:port
  std::string RESTEndpoint;  // base address of the REST API and the identity service
  std::string App;           // the current app
  std::string Token;         // access token of the stored session
  std::string RefreshToken;
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  std::string ClientID;   // OAuth client id the session was obtained under
  std::shared_ptr<const cliconf::Principal> Principal;  // the principal in force

  // Puts a session into the configuration; the expiry in UTC with the fraction dropped.
  void Store(const Session& s, const std::string& client_id);
  // Sets (or clears) the principal to be stored, whatever the environment says.
  void SetPrincipal(std::shared_ptr<const cliconf::Principal> p);

  // The principal from the file while one from the environment is in force.
  std::shared_ptr<const cliconf::Principal> storedPrincipal;
  bool envPrincipal = false;
};

// ~/.orbelin/config.json, or .orbelin/config.json when HOME is unknown.
std::string Path();
Config defaultConfig();
// The configuration in force: defaults, then the file, then the environment. Never fails: a
// missing, unreadable or malformed file leaves the defaults.
Config Load();
// What Load makes of the file's text (none: no readable file).
Config FromFileText(const std::optional<std::string>& data);
// Writes c to Path() atomically (temporary file, sync, rename), mode 0600 in a 0700 directory.
// A principal from the environment is never written. Throws orbelin::Error with the system's
// message; on failure the previous file is left whole.
void Save(const Config& c);
// The service principal named by ORBELIN_CLIENT_ID and ORBELIN_TENANT, or none.
std::shared_ptr<const Principal> principalFromEnv();

// The file's exact text for c (what Save writes).
std::string Marshal(const Config& c);

}  // namespace cliconf
