// The HTTP side's routes, one row each: the identity service's and the REST API's. Registration,
// the token check before a body is read and the paths --fail may name all read this table, so a
// new route is one row and one handler.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/core/world.h"

namespace sandbox {

using PlainHandler = void (*)(World&, const httplib::Request&, httplib::Response&);
using APIHandler = void (*)(World&, const Caller&, const httplib::Request&, httplib::Response&);

// One route: its method, its path as a pattern (its groups are the handler's req.matches), and
// its handler: plain for the identity service, or one of the API, which runs only for a caller
// whose token holds, in one transaction after what is due has settled (ForCaller).
struct HTTPRoute {
  std::string method;
  std::string pattern;
  PlainHandler plain;
  APIHandler api;
  // Spared by --fail-rate: what a client reads before it can check anything it is given (the
  // discovery document and the keys); named faults still reach it.
  bool spared = false;
};

// Every route, in the order registration adds them.
const std::vector<HTTPRoute>& Routes();
// Whether the route serving path is spared by the fail rate.
bool SparedByFailRate(const std::string& path);
// Adds every route to http.
void RegisterRoutes(World& w, httplib::Server& http);
// Whether a route serves path (whatever its method): the paths --fail may name.
bool ServesPath(const std::string& path);
// Whether path is under the API: below the first segment of an API route's pattern ("/api/",
// "/v1/"). There the caller's token is checked before any body is read, for a path no route
// serves as well, so nothing is read from a stranger.
bool UnderAPI(const std::string& path);

// Checks a --fail NAME=CODE value and adds it to opts: a procedure of the contract
// ("StorageService/ListVolumes", the package optional) with a gRPC status name, or a path the
// HTTP side serves with an HTTP error status (400-599). Throws orbelin::Error naming what is
// wrong.
void AddFault(Faults& faults, const std::string& spec);

// The REST side's checks before a request's body is read: faults, the body's size, and a valid
// token on the API's paths. True when it answered the request itself.
bool RESTBeforeBody(World& w, const httplib::Request& req, httplib::Response& res);
// Spends an authorisation code the identity service issued to the console (single use, PKCE,
// the console's callback) and returns its user, or none with why.
std::optional<User> RedeemConsoleCode(World& w, const std::string& code,
                                      const std::string& verifier, std::string& why);

// The HTTP request this worker thread serves, noted for the request log: when it came, who sent
// it once known, and whether the log leaves it out (the console's own reads, every second).
struct HTTPNote {
  std::chrono::steady_clock::time_point start;
  std::optional<Caller> caller;
  bool quiet = false;
  std::string request_id;  // sent back as X-Request-Id
  // Why it was refused, as answered: the body itself may be compressed by the time the
  // request is logged.
  std::string why;
};
HTTPNote& CurrentHTTPRequest();
// While it lives, CurrentHTTPRequest() on this thread is note: a change runs on whichever thread
// leads its transaction (Store::Tx), which may be serving a request of its own.
class ServingRequest {
 public:
  explicit ServingRequest(HTTPNote& note);
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;

 private:
  HTTPNote* before_;
};

// An API handler behind the caller's authorisation (the token, and X-Orbelin-App when sent);
// refusals become {"error": ...} with their HTTP status. In rest.cc.
httplib::Server::Handler ForCaller(World& w, APIHandler h);

// The identity service's handlers (oauth.cc).
void Discovery(World& w, const httplib::Request& req, httplib::Response& res);
void Keys(World& w, const httplib::Request& req, httplib::Response& res);
void AuthorizePage(World& w, const httplib::Request& req, httplib::Response& res);
void Authorize(World& w, const httplib::Request& req, httplib::Response& res);
void Token(World& w, const httplib::Request& req, httplib::Response& res);
void Revoke(World& w, const httplib::Request& req, httplib::Response& res);
// The REST API's handlers (rest.cc).
void Me(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void RenameTenant(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void ListServices(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void GetWorkload(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void ListPods(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void ListEvents(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void GetLogs(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void ListDeployments(World& w, const Caller& c, const httplib::Request& req,
                     httplib::Response& res);
void GetDeployment(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void Deploy(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);
void RenameService(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res);

}  // namespace sandbox
