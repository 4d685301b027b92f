// cliconf: the stored configuration (~/.orbelin/config.json), its defaults and the environment
// variables that override it. The file is the program's only persistent state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  std::string Email;                                               // printed by login, never stored
};

struct Config {
  std::string Endpoint;      // gRPC address of the API, host:port
  std::string RESTEndpoint;  // base address of the REST API and the identity service
  std::string App;           // the current app
  std::string Token;         // access token of the stored session
  std::string RefreshToken;
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  std::string ClientID;   // OAuth client id the session was obtained under
  // The absolute path of a PEM file of private authorities the profile's servers are signed by
  // (gRPC and REST alike); empty for the system's trust store only.
  std::string CAFile;
  std::shared_ptr<const cliconf::Principal> Principal;  // the principal in force
  // Every command that changes something asks first, taking the profile's name as the answer
  // (or needs --yes without a terminal): a profile of production. Stored as "protected": true.
  bool Protected = false;

  // Puts a session into the configuration (to be saved, whatever ORBELIN_TOKEN says); the expiry
  // in UTC with the fraction dropped.
  void Store(const Session& s, const std::string& client_id);
  // Sets (or clears) the principal to be stored, whatever the environment says.
  void SetPrincipal(std::shared_ptr<const cliconf::Principal> p);

  // The principal from the file while one from the environment is in force.
  std::shared_ptr<const cliconf::Principal> storedPrincipal;
  bool envPrincipal = false;

  // The configuration as the file holds it (defaults where it holds none). A value that came
  // from the environment (the variable of its field's row in kFileFields: ORBELIN_GRPC,
  // ORBELIN_REST, ORBELIN_TOKEN) is in force for this process only: Save writes the file's own
  // in its place unless a command set the value itself (the setters below, Store). The stored
  // session belongs to the file's REST endpoint.
  const Config& File() const { return file_ ? *file_ : *this; }
  // Whether the value of member came from the environment and is still in force.
  bool FromEnv(std::string Config::*member) const;
  std::shared_ptr<const Config> file_;
  std::vector<std::string Config::*> from_env_;
  void SetEndpoint(std::string endpoint);
  void SetRESTEndpoint(std::string endpoint);
  // Forgets the stored session (access and refresh token) and the stored principal: they
  // belong to the service that issued them, so a new address of either side must not receive
  // them. True when there was one to forget.
  bool ForgetSession();
};

// Profiles: configurations side by side, each a file of its own with its own refresh lock.
// "default" is ~/.orbelin/config.json (.orbelin/ when HOME is unknown), as it always was; a
// profile NAME is ~/.orbelin/profiles/NAME.json, in the same format.
inline constexpr const char* kDefaultProfile = "default";

// The profile a command uses: --profile (bound with SetProfileFlag), else ORBELIN_PROFILE,
// else the one chosen with `profile use`, else default. Throws for a name that is not one
// (CheckProfileName) or a profile that does not exist, listing those that do.
std::string Profile();
// The command that signs the profile in force in: "orbelin login" for default, else
// "orbelin --profile NAME login"; and the error of a command that has no session to use.
std::string SignInCommand();
std::string NotSignedIn();
// Where Profile() took its answer from: "--profile", "ORBELIN_PROFILE", "profile use" or "".
std::string ProfileSource();
// The root binds its --profile flag's value here; it is read when a command runs. Unset forgets
// value if it is the one bound (the root that bound it is going away).
void SetProfileFlag(const std::string* value);
void UnsetProfileFlag(const std::string* value);
// Refuses a name that is not 1 to 64 letters, digits, "-" and "_", before any file is touched.
void CheckProfileName(const std::string& name);
// default first, then the others by name.
std::vector<std::string> Profiles();
bool ProfileExists(const std::string& name);
// Refuses a name that is not one, or a profile that does not exist: "unknown profile "x" (from
// source); known profiles: default, prod".
void RequireProfile(const std::string& name, const std::string& source = "");
// The configuration file of a profile.
std::string ProfilePath(const std::string& name);
// The profile chosen with `profile use` (default when none was); RememberProfile writes the
// choice (default: forgets it).
std::string RememberedProfile();
void RememberProfile(const std::string& name);

// The configuration file of the profile in force (Profile()).
std::string Path();
// The built-in defaults (ORBELIN_APP the default app), before the file and the environment.
Config defaultConfig();
// The configuration in force: defaults, then the file, then the environment. A missing,
// unreadable or malformed file leaves the defaults; only an unknown profile fails.
Config Load();
// The same for the file at path.
Config LoadFile(const std::string& path);
// What Load makes of the file's text (none: no readable file).
Config FromFileText(const std::optional<std::string>& data);
// Writes c to Path() atomically (temporary file, sync, rename), mode 0600 in a 0700 directory.
// Nothing from the environment is written: a principal, endpoints or a token it set. Throws
// orbelin::Error with the system's message; on failure the previous file is left whole.
void Save(const Config& c);
void SaveFile(const std::string& path, const Config& c);
// The service principal named by ORBELIN_CLIENT_ID and ORBELIN_TENANT, or none.
std::shared_ptr<const Principal> principalFromEnv();

// The file's exact text for c (what Save writes).
std::string Marshal(const Config& c);

}  // namespace cliconf
