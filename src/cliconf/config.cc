#include "cliconf/config.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file.h"
#include "text/json.h"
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

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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
      if (EqualFold(key, name)) {
        read(value);
        break;
      }
    }
  }
}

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
    ReadObject(doc, std::vector<std::pair<std::string, Reader>>{
                        {"endpoint", text(c.Endpoint)},
                        {"rest_endpoint", text(c.RESTEndpoint)},
                        {"app", text(c.App)},
                        {"token", text(c.Token)},
                        {"refresh_token", text(c.RefreshToken)},
                        {"expires_at", text(c.ExpiresAt)},
                        {"client_id", text(c.ClientID)},
                        {"principal",
                         [&c](const nlohmann::json& v) {
                           if (v.is_null()) {
                             c.Principal = nullptr;
                             return;
                           }
                           auto p = std::make_shared<cliconf::Principal>();
                           if (c.Principal) *p = *c.Principal;
                           const auto ptext = [](std::string& field) -> Reader {
                             return [&field](const nlohmann::json& x) { ReadText(x, field); };
                           };
                           ReadObject(v, std::vector<std::pair<std::string, Reader>>{
                                             {"client_id", ptext(p->ClientID)},
                                             {"tenant", ptext(p->Tenant)},
                                             {"secret", ptext(p->Secret)},
                                             {"federation", ptext(p->Federation)},
                                         });
                           c.Principal = p;
                         }},
                    });
  } catch (const WrongType&) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

std::string Path() {
  const std::string home = orbelin::Getenv("HOME");
  return home.empty() ? ".orbelin/config.json" : home + "/.orbelin/config.json";
}

Config defaultConfig() {
  Config c;
  c.Endpoint = env("ORBELIN_GRPC", "127.0.0.1:9090");
  c.RESTEndpoint = env("ORBELIN_REST", "http://127.0.0.1:8080");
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
  // A file that cannot be read counts as missing. Only a regular file of bounded size is read:
  // a FIFO would block for ever, a link to a device or a huge file would eat memory.
  std::optional<std::string> data;
  try {
    data = orbelin::ReadFile(Path(), kConfigLimit, "configuration file too large", true);
  } catch (const orbelin::Error&) {
  }
  return FromFileText(data);
}

Config FromFileText(const std::optional<std::string>& data) {
  Config c = defaultConfig();
  if (data) {
    if (std::optional<Config> file = ParseFile(*data)) {
      if (!file->Endpoint.empty()) c.Endpoint = file->Endpoint;
      if (!file->RESTEndpoint.empty()) c.RESTEndpoint = file->RESTEndpoint;
      if (!file->App.empty()) c.App = file->App;
      c.Token = file->Token;
      c.RefreshToken = file->RefreshToken;
      c.ExpiresAt = file->ExpiresAt;
      c.ClientID = file->ClientID;
      c.Principal = file->Principal;
    }
  }
  if (auto p = principalFromEnv()) {
    c.storedPrincipal = c.Principal;
    c.Principal = p;
    c.envPrincipal = true;
  }
  if (!orbelin::Getenv("ORBELIN_GRPC").empty()) c.Endpoint = orbelin::Getenv("ORBELIN_GRPC");
  if (!orbelin::Getenv("ORBELIN_REST").empty()) c.RESTEndpoint = orbelin::Getenv("ORBELIN_REST");
  if (!orbelin::Getenv("ORBELIN_TOKEN").empty()) c.Token = orbelin::Getenv("ORBELIN_TOKEN");
  return c;
}

std::string Marshal(const Config& c) {
  using text::JSONString;
  std::string out = "{\n";
  out += "  \"endpoint\": " + JSONString(c.Endpoint) + ",\n";
  out += "  \"rest_endpoint\": " + JSONString(c.RESTEndpoint) + ",\n";
  out += "  \"app\": " + JSONString(c.App) + ",\n";
  out += "  \"token\": " + JSONString(c.Token);
  if (!c.RefreshToken.empty()) out += ",\n  \"refresh_token\": " + JSONString(c.RefreshToken);
  if (!c.ExpiresAt.empty()) out += ",\n  \"expires_at\": " + JSONString(c.ExpiresAt);
  if (!c.ClientID.empty()) out += ",\n  \"client_id\": " + JSONString(c.ClientID);
  const auto& p = c.envPrincipal ? c.storedPrincipal : c.Principal;
  if (p) {
    out += ",\n  \"principal\": {\n";
    out += "    \"client_id\": " + JSONString(p->ClientID) + ",\n";
    out += "    \"tenant\": " + JSONString(p->Tenant);
    if (!p->Secret.empty()) out += ",\n    \"secret\": " + JSONString(p->Secret);
    if (!p->Federation.empty()) out += ",\n    \"federation\": " + JSONString(p->Federation);
    out += "\n  }";
  }
  return out + "\n}";
}

void Save(const Config& c) {
  const std::string path = Path();
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  orbelin::MakeDirs(dir, 0700);
  const std::string data = Marshal(c);

  // A reader holding no lock must never meet a half-written file.
  orbelin::AtomicFile file(path, 0600);
  file.Commit(data);
}

void Config::Store(const Session& s, const std::string& client_id) {
  Token = s.Token;
  RefreshToken = s.RefreshToken;
  ClientID = client_id;
  ExpiresAt.clear();
  if (s.ExpiresAt) ExpiresAt = text::FormatRFC3339(*s.ExpiresAt);
}

void Config::SetPrincipal(std::shared_ptr<const cliconf::Principal> p) {
  Principal = p;
  storedPrincipal = p;
  envPrincipal = false;
}

}  // namespace cliconf
