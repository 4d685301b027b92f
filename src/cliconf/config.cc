#include "cliconf/config.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file.h"
#include "net/http.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/timefmt.h"

namespace cliconf {
namespace {

// Far above any real configuration (a few tokens and addresses).
constexpr size_t kConfigLimit = 16 << 20;

// The variable's value, or def when it is unset or empty.
std::string env(const char* name, const std::string& def) {
  std::string v = orbelin::Getenv(name);
  return v.empty() ? def : v;
}

struct WrongType {};

// Reads a text member leniently: null leaves the value as it was, anything but text is a
// type error that discards the whole file.
void ReadText(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw WrongType{};
  out = v.get<std::string>();
}

// Go's decoding of an object into a record: keys match without regard to case, unknown keys
// are ignored, later duplicates win.
template <typename Fields>
void ReadObject(const nlohmann::json& obj, const Fields& fields) {
  if (!obj.is_object()) throw WrongType{};
  for (const auto& [key, value] : obj.items()) {
    for (const auto& [name, read] : fields) {
      if (text::EqualFold(key, name)) {
        read(value);
        break;
      }
    }
  }
}

// The configuration file's fields, in the order the file holds them: the one list the reader,
// the writer and the loader follow. Those always written appear even when empty; env names the
// variable that overrides the field for one process (the file then keeps its own value).
struct FileField {
  const char* key;
  std::string Config::*member;
  bool always;
  const char* env = nullptr;
};
const FileField kFileFields[] = {
    {"endpoint", &Config::Endpoint, true, "ORBELIN_GRPC"},
    {"rest_endpoint", &Config::RESTEndpoint, true, "ORBELIN_REST"},
    {"app", &Config::App, true},
    {"token", &Config::Token, true, "ORBELIN_TOKEN"},
    {"refresh_token", &Config::RefreshToken, false},
    {"expires_at", &Config::ExpiresAt, false},
    {"client_id", &Config::ClientID, false},
    {"ca_file", &Config::CAFile, false},
};
// The stored principal's fields, the same way, under "principal".
constexpr const char* kPrincipalKey = "principal";
struct PrincipalField {
  const char* key;
  std::string Principal::*member;
  bool always;
};
const PrincipalField kPrincipalFields[] = {
    {"client_id", &Principal::ClientID, true},
    {"tenant", &Principal::Tenant, true},
    {"secret", &Principal::Secret, false},
    {"federation", &Principal::Federation, false},
};

std::optional<Config> ParseFile(const std::string& data) {
  nlohmann::json doc;
  try {
    doc = text::ParseJSON(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Config c;
  if (doc.is_null()) return c;
  using Reader = std::function<void(const nlohmann::json&)>;
  const auto text = [](std::string& field) -> Reader {
    return [&field](const nlohmann::json& v) { ReadText(v, field); };
  };
  try {
    std::vector<std::pair<std::string, Reader>> fields;
    for (const FileField& f : kFileFields) fields.emplace_back(f.key, text(c.*f.member));
    fields.emplace_back("protected", [&c](const nlohmann::json& v) {
      if (v.is_null()) return;
      if (!v.is_boolean()) throw WrongType{};
      c.Protected = v.get<bool>();
    });
    fields.emplace_back(kPrincipalKey, [&c](const nlohmann::json& v) {
      if (v.is_null()) {
        c.Principal = nullptr;
        return;
      }
      auto p = std::make_shared<cliconf::Principal>();
      if (c.Principal) *p = *c.Principal;
      std::vector<std::pair<std::string, Reader>> inner;
      for (const PrincipalField& f : kPrincipalFields) {
        inner.emplace_back(
            f.key, [&field = (*p).*f.member](const nlohmann::json& x) { ReadText(x, field); });
      }
      ReadObject(v, inner);
      c.Principal = p;
    });
    ReadObject(doc, fields);
  } catch (const WrongType&) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

namespace {

const std::string* g_profile_flag = nullptr;

std::string Dir() {
  const std::string home = orbelin::Getenv("HOME");
  return home.empty() ? ".orbelin" : home + "/.orbelin";
}

std::string RememberedFile() { return Dir() + "/profile"; }

// The profile asked for and where from, before it is checked.
std::pair<std::string, std::string> Chosen() {
  if (g_profile_flag != nullptr && !g_profile_flag->empty()) return {*g_profile_flag, "--profile"};
  if (std::string env = orbelin::Getenv("ORBELIN_PROFILE"); !env.empty()) {
    return {env, "ORBELIN_PROFILE"};
  }
  const std::string remembered = RememberedProfile();
  if (remembered != kDefaultProfile) return {remembered, "profile use"};
  return {kDefaultProfile, ""};
}

}  // namespace

void SetProfileFlag(const std::string* value) { g_profile_flag = value; }

void UnsetProfileFlag(const std::string* value) {
  if (g_profile_flag == value) g_profile_flag = nullptr;
}

void CheckProfileName(const std::string& name) {
  const bool ok =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
      });
  if (!ok) {
    throw orbelin::Error(
        fmt::format("invalid profile name {}: use 1 to 64 letters, digits, \"-\" and \"_\"",
                    text::Quote(name)));
  }
}

std::string ProfilePath(const std::string& name) {
  if (name == kDefaultProfile) return Dir() + "/config.json";
  return Dir() + "/profiles/" + name + ".json";
}

bool ProfileExists(const std::string& name) {
  if (name == kDefaultProfile) return true;
  struct stat st {};
  return stat(ProfilePath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Profiles() {
  std::vector<std::string> names;
  if (DIR* d = opendir((Dir() + "/profiles").c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      name.resize(name.size() - 5);
      try {
        CheckProfileName(name);
      } catch (const orbelin::Error&) {
        continue;
      }
      if (name != kDefaultProfile) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), kDefaultProfile);
  return names;
}

std::string RememberedProfile() {
  std::string name;
  try {
    name = text::TrimSpace(orbelin::ReadFile(RememberedFile(), 4096, "too large", true));
  } catch (const orbelin::Error&) {
    return kDefaultProfile;
  }
  // A file holding no name at all means nothing was chosen; a name that is not one is checked
  // where it is used, like an unknown one.
  return name.empty() ? kDefaultProfile : name;
}

void RememberProfile(const std::string& name) {
  CheckProfileName(name);
  orbelin::MakeDirs(Dir(), 0700);
  if (name == kDefaultProfile) {
    if (unlink(RememberedFile().c_str()) != 0 && errno != ENOENT) {
      throw orbelin::SystemError("remove", RememberedFile(), errno);
    }
    return;
  }
  orbelin::AtomicFile(RememberedFile(), 0600).Commit(name + "\n");
}

void RequireProfile(const std::string& name, const std::string& source) {
  CheckProfileName(name);
  if (ProfileExists(name)) return;
  std::string known;
  for (const std::string& p : Profiles()) known += (known.empty() ? "" : ", ") + p;
  throw orbelin::Error(fmt::format("unknown profile {}{}; known profiles: {}", text::Quote(name),
                                   source.empty() ? "" : " (from " + source + ")", known));
}

std::string SignInCommand() {
  const std::string p = Profile();
  return p == kDefaultProfile ? "orbelin login" : "orbelin --profile " + p + " login";
}

std::string NotSignedIn() {
  const std::string p = Profile();
  return p == kDefaultProfile ? "not signed in; run orbelin login"
                              : "not signed in to profile " + p + "; run " + SignInCommand();
}

std::string Profile() {
  const auto [name, source] = Chosen();
  try {
    RequireProfile(name, source);
  } catch (const orbelin::Error& e) {
    if (source != "profile use") throw;
    // The choice was read from a file: say which, so it can be mended.
    throw orbelin::Error(fmt::format("{} (read from {}; choose again with orbelin profile use)",
                                     e.what(), RememberedFile()),
                         e);
  }
  return name;
}

std::string ProfileSource() { return Chosen().second; }

std::string Path() { return ProfilePath(Profile()); }

Config defaultConfig() {
  Config c;
  c.Endpoint = "127.0.0.1:9090";
  c.RESTEndpoint = "http://127.0.0.1:8080";
  c.App = env("ORBELIN_APP", "app_default");
  return c;
}

std::shared_ptr<const Principal> principalFromEnv() {
  const std::string id = orbelin::Getenv("ORBELIN_CLIENT_ID");
  const std::string tenant = orbelin::Getenv("ORBELIN_TENANT");
  if (id.empty() || tenant.empty()) return nullptr;
  auto p = std::make_shared<Principal>();
  p->ClientID = id;
  p->Tenant = tenant;
  p->Secret = orbelin::Getenv("ORBELIN_CLIENT_SECRET");
  p->Federation = orbelin::Getenv("ORBELIN_FEDERATION");
  return p;
}

Config Load() {
  Config c = LoadFile(Path());
  // The profile in force's authority serves every connection this process makes to its
  // servers, as ORBELIN_CA_FILE would (which, when set, still wins for the one command).
  if (!c.CAFile.empty()) net::SetDefaultCAFile(c.CAFile);
  return c;
}

Config LoadFile(const std::string& path) {
  // A file that cannot be read counts as missing. Only a regular file of bounded size is read:
  // a FIFO would block for ever, a link to a device or a huge file would eat memory.
  std::optional<std::string> data;
  try {
    data = orbelin::ReadFile(path, kConfigLimit, "configuration file too large", true);
  } catch (const orbelin::Error&) {
  }
  return FromFileText(data);
}

Config FromFileText(const std::optional<std::string>& data) {
  Config c = defaultConfig();
  if (data) {
    if (std::optional<Config> file = ParseFile(*data)) {
      // What the file leaves empty keeps its default (the sandbox's addresses, the app).
      for (const FileField& f : kFileFields) {
        if (!((*file).*f.member).empty()) c.*f.member = (*file).*f.member;
      }
      c.Principal = file->Principal;
      c.Protected = file->Protected;
    }
  }
  if (auto p = principalFromEnv()) {
    c.storedPrincipal = c.Principal;
    c.Principal = p;
    c.envPrincipal = true;
  }
  auto file = std::make_shared<Config>(c);
  for (const FileField& f : kFileFields) {
    if (f.env == nullptr) continue;
    if (std::string v = orbelin::Getenv(f.env); !v.empty()) {
      c.*f.member = std::move(v);
      c.from_env_.push_back(f.member);
    }
  }
  c.file_ = std::move(file);
  return c;
}

std::string Marshal(const Config& c) {
  using text::JSONString;
  std::string out = "{";
  const char* sep = "\n";
  for (const FileField& f : kFileFields) {
    const std::string value =
        f.env != nullptr && c.FromEnv(f.member) ? c.File().*f.member : c.*f.member;
    if (!f.always && value.empty()) continue;
    out += fmt::format("{}  \"{}\": {}", sep, f.key, JSONString(value));
    sep = ",\n";
  }
  if (c.Protected) {
    out += fmt::format("{}  \"protected\": true", sep);
    sep = ",\n";
  }
  const auto& p = c.envPrincipal ? c.storedPrincipal : c.Principal;
  if (p) {
    out += fmt::format("{}  \"{}\": {{", sep, kPrincipalKey);
    const char* inner = "\n";
    for (const PrincipalField& f : kPrincipalFields) {
      const std::string& value = (*p).*f.member;
      if (!f.always && value.empty()) continue;
      out += fmt::format("{}    \"{}\": {}", inner, f.key, JSONString(value));
      inner = ",\n";
    }
    out += "\n  }";
  }
  return out + "\n}";
}

void Save(const Config& c) { SaveFile(Path(), c); }

void SaveFile(const std::string& path, const Config& c) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  orbelin::MakeDirs(dir, 0700);
  const std::string data = Marshal(c);

  // A reader holding no lock must never meet a half-written file.
  orbelin::AtomicFile file(path, 0600);
  file.Commit(data);
}

bool Config::FromEnv(std::string Config::*member) const {
  return std::find(from_env_.begin(), from_env_.end(), member) != from_env_.end();
}

void Config::SetEndpoint(std::string endpoint) {
  Endpoint = std::move(endpoint);
  std::erase(from_env_, &Config::Endpoint);
}

void Config::SetRESTEndpoint(std::string endpoint) {
  RESTEndpoint = std::move(endpoint);
  std::erase(from_env_, &Config::RESTEndpoint);
}

void Config::Store(const Session& s, const std::string& client_id) {
  Token = s.Token;
  std::erase(from_env_, &Config::Token);
  RefreshToken = s.RefreshToken;
  ClientID = client_id;
  ExpiresAt.clear();
  if (s.ExpiresAt) ExpiresAt = text::FormatRFC3339(*s.ExpiresAt);
}

bool Config::ForgetSession() {
  const auto& stored = envPrincipal ? storedPrincipal : Principal;
  const bool held = !File().Token.empty() || !RefreshToken.empty() || stored != nullptr;
  Store(Session{}, "");
  if (envPrincipal) {
    storedPrincipal = nullptr;
  } else {
    Principal = nullptr;
  }
  return held;
}

void Config::SetPrincipal(std::shared_ptr<const cliconf::Principal> p) {
  Principal = p;
  storedPrincipal = p;
  envPrincipal = false;
}

}  // namespace cliconf
