/*
 * Holds one table of routes and derives from it what the HTTP side needs to know about paths: what
 * to register, which paths are served, which the fail rate spares and which lie under the API. A
 * row with an API handler is wrapped in ForCaller, while the others are called directly. A note
 * for each thread tells the code which request it is serving, and ServingRequest swaps it for a
 * while. Faults given as NAME=CODE are checked against the same table or the contract before they
 * are stored.
 */
#include "sandbox/http/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "base/error.h"
#include "wire/contract.h"
#include "wire/rest_calls.h"

namespace sandbox {

namespace {

thread_local HTTPNote* serving = nullptr;  // set by ServingRequest, else the thread's own

}  // namespace

// The thread's own note lives as long as the thread, so its contents carry over to the next
// request until they are overwritten.
HTTPNote& CurrentHTTPRequest() {
  thread_local HTTPNote note;
  return serving != nullptr ? *serving : note;
}

// Saves the pointer in force and puts it back at the end, so uses may nest. It must end on the
// thread that began it, and note must outlive it.
ServingRequest::ServingRequest(HTTPNote& note) : before_(serving) { serving = &note; }
ServingRequest::~ServingRequest() { serving = before_; }

namespace {

// Leaves plain null: a set api handler is what marks a row as part of the API for RegisterRoutes
// and UnderAPI.
HTTPRoute API(const wire::RESTCall& call, APIHandler handler) {
  return {call.method, wire::Pattern(call), nullptr, handler};
}

}  // namespace

const std::vector<HTTPRoute>& Routes() {
  // Built once, on first use, and never changed, so pointers into it stay valid and RouteOf can
  // pair it with its patterns by index.
  static const std::vector<HTTPRoute> kRoutes = {
      {"GET", R"(/iam/([A-Za-z0-9_\-]+)/\.well-known/openid-configuration)", Discovery, nullptr,
       true},
      {"GET", "/iam/common/keys", Keys, nullptr, true},
      {"GET", "/iam/common/authorize", AuthorizePage, nullptr},
      {"POST", "/iam/common/authorize", Authorize, nullptr},
      {"POST", R"(/iam/([A-Za-z0-9_\-]+)/token)", Token, nullptr},
      {"POST", "/iam/common/revoke", Revoke, nullptr},
      // The REST API's calls, as the client spells them.
      API(wire::kMe, Me),
      API(wire::kRenameTenant, RenameTenant),
      API(wire::kListServices, ListServices),
      API(wire::kGetWorkload, GetWorkload),
      API(wire::kListPods, ListPods),
      API(wire::kListEvents, ListEvents),
      API(wire::kGetLogs, GetLogs),
      API(wire::kListDeployments, ListDeployments),
      API(wire::kGetDeployment, GetDeployment),
      API(wire::kDeploy, Deploy),
      API(wire::kRenameService, RenameService),
  };
  return kRoutes;
}

void RegisterRoutes(World& w, httplib::Server& http) {
  for (const HTTPRoute& r : Routes()) {
    httplib::Server::Handler handle =
        r.api ? ForCaller(w, r.api)
              : httplib::Server::Handler(
                    [&w, plain = r.plain](const httplib::Request& req, httplib::Response& res) {
                      plain(w, req, res);
                    });
    const std::string method = r.method;
    if (method == "GET") {
      http.Get(r.pattern, std::move(handle));
    } else if (method == "POST") {
      http.Post(r.pattern, std::move(handle));
    } else if (method == "PATCH") {
      http.Patch(r.pattern, std::move(handle));
    } else if (method == "PUT") {
      http.Put(r.pattern, std::move(handle));
    } else {
      // Whatever is not one of the four methods above is registered as DELETE, so a row must spell
      // its method exactly, in capitals.
      http.Delete(r.pattern, std::move(handle));
    }
  }
}

namespace {

// The route that serves path, whatever its method; null for none.
const HTTPRoute* RouteOf(const std::string& path) {
  static const std::vector<std::regex> kPatterns = [] {
    std::vector<std::regex> out;
    for (const HTTPRoute& r : Routes()) out.emplace_back(r.pattern);
    return out;
  }();
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    // The whole path must match, and the first row that does wins. kPatterns[i] was compiled from
    // Routes()[i], so the index serves for both.
    if (std::regex_match(path, kPatterns[i])) return &Routes()[i];
  }
  return nullptr;
}

}  // namespace

bool ServesPath(const std::string& path) { return RouteOf(path) != nullptr; }

bool SparedByFailRate(const std::string& path) {
  const HTTPRoute* r = RouteOf(path);
  return r != nullptr && r->spared;
}

bool UnderAPI(const std::string& path) {
  static const std::vector<std::string> kPrefixes = [] {
    std::vector<std::string> out;
    for (const HTTPRoute& r : Routes()) {
      if (!r.api) continue;
      const std::string pattern = r.pattern;
      // Keeps the text through the second slash: "/api/x" has it at 4 and gives "/api/". An API
      // pattern needs that slash; without it npos + 1 is 0, the prefix is empty and every path
      // would count as under the API.
      const std::string prefix = pattern.substr(0, pattern.find('/', 1) + 1);
      if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
    return out;
  }();
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](const std::string& p) { return path.rfind(p, 0) == 0; });
}

void AddFault(Faults& faults, const std::string& spec) {
  // Splits at the last "=", so the name may contain one itself; neither side may be empty.
  // "/v1/paas=503" gives "/v1/paas" and "503".
  const size_t eq = spec.rfind('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
    throw orbelin::Error("--fail " + spec +
                         ": use NAME=CODE (Service/Method=UNAVAILABLE or /path=503)");
  }
  std::string name = spec.substr(0, eq);
  const std::string code = spec.substr(eq + 1);
  if (name[0] == '/') {
    const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || code[0] < '4' || code[0] > '5') {
      throw orbelin::Error("--fail " + spec + ": a path fails with an HTTP error status (400-599)");
    }
    if (!ServesPath(name)) {
      throw orbelin::Error("--fail " + spec + ": the sandbox serves no path " + name);
    }
  } else {
    if (name.find('/') == std::string::npos || !StatusCodeNamed(code)) {
      throw orbelin::Error("--fail " + spec +
                           ": a procedure (Service/Method) fails with a gRPC status name such as "
                           "UNAVAILABLE");
    }
    // 11 is the length of "orbelin.v1.". With the package cut off, both spellings of a procedure
    // end up under one key.
    if (name.rfind("orbelin.v1.", 0) == 0) name.erase(0, 11);
    const auto procedures = wire::Procedures();
    if (std::none_of(procedures.begin(), procedures.end(), [&](const auto* m) {
          return m->service()->name() + "/" + m->name() == name;
        })) {
      throw orbelin::Error("--fail " + spec + ": the contract has no procedure " + name);
    }
  }
  // Reached only when the checks have passed, so a refused value changes nothing. Naming the same
  // path or procedure again replaces its code.
  faults.fail[name] = code;
}

}  // namespace sandbox
