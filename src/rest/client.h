// rest::Client: the client of the public REST API (JSON over HTTP): one request path, the
// resource operations, the records that cross the wire, and Error for refused requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "net/http.h"
#include "rest/decode.h"
#include "wire/records.h"  // IWYU pragma: export
#include "wire/rest_calls.h"

namespace rest {

// Yields a current bearer token for one request; called once per request.
using TokenSource = std::function<std::string(const net::Context&)>;

// A refused request: "message (status)" or "the API answered <status> <reason>".
class Error : public orbelin::Error {
 public:
  // request ("POST /api/paas/x/rename") is named when a 404 or 405 comes without a message:
  // the path or the method is then what was wrong.
  Error(int status, std::string message, const std::string& request = "");
  int Status;
  std::string Message;
};

struct DeployRequest {
  std::string Service;  // restart only this container; empty: redeploy everything
  std::string Compose;  // replaces the saved compose file; empty: keep it
};

// Not changed after construction; requests are made one after another.
class Client {
 public:
  // base without its trailing slashes; token may be empty (no Authorization header); http
  // none: a client with a 90-second time-out.
  static std::shared_ptr<Client> New(const std::string& base, TokenSource token,
                                     std::shared_ptr<net::HttpClient> http = nullptr);

  std::string App;  // sent as X-Orbelin-App by the resource operations when not empty
  // Added to the error when nothing listens at the base address (what named it, what to do).
  std::string WhenRefused;
  // Called before every request that is not a GET (one that may change something): a protected
  // profile's question, or its refusal (which throws).
  std::function<void()> BeforeWrite;
  // How often a follow (service deploy --wait) asks for the deployment again.
  std::chrono::milliseconds PollInterval{3000};

  // One request: JSON body from in (when given), answer decoded by decode (when given and the
  // body is not blank). Throws Error for a status outside 2xx, "reach %s: %w" for transport
  // failures, "read the answer to %s %s: %w" when decoding fails. app: the app it acts in
  // (the client's own App without it).
  void Do(const net::Context& ctx, const std::string& method, const std::string& path,
          const std::string& app, const std::string* in,
          const std::function<void(const std::string&)>& decode) const;
  void Do(const net::Context& ctx, const std::string& method, const std::string& path,
          const std::string* in, const std::function<void(const std::string&)>& decode) const {
    Do(ctx, method, path, App, in, decode);
  }

  // One GET whose answer is the record T; one whose answer is the envelope {"key": [T...]}
  // (envelope names the envelope in decoding errors).
  template <wire::Record T>
  T Get(const net::Context& ctx, const std::string& path) const {
    T out;
    Do(ctx, "GET", path, nullptr, decode::Into(out, decode::Decode<T>));
    return out;
  }
  template <wire::Record T>
  std::vector<T> GetList(const net::Context& ctx, const std::string& path, const std::string& app,
                         const char* envelope, const char* key) const {
    std::vector<T> out;
    Do(ctx, "GET", path, app, nullptr, decode::Envelope(out, envelope, key));
    return out;
  }

  wire::Me Me(const net::Context& ctx) const { return Get<wire::Me>(ctx, wire::Path(wire::kMe)); }
  wire::Tenant RenameTenant(const net::Context& ctx, const std::string& id,
                            const std::string& name) const;
  std::vector<wire::Service> Services(const net::Context& ctx, const std::string& app) const {
    return GetList<wire::Service>(ctx, wire::Path(wire::kListServices), app, "servicesEnvelope",
                                  "services");
  }
  wire::WorkloadView Workload(const net::Context& ctx, const std::string& id) const {
    return Get<wire::WorkloadView>(ctx, wire::Path(wire::kGetWorkload, {id}));
  }
  std::vector<wire::Pod> Pods(const net::Context& ctx, const std::string& id,
                              const std::string& container) const {
    const std::string query = container.empty() ? "" : "?container=" + wire::QueryEscape(container);
    return GetList<wire::Pod>(ctx, wire::Path(wire::kListPods, {id}) + query, App, "podsEnvelope",
                              "pods");
  }
  std::vector<wire::Event> Events(const net::Context& ctx, const std::string& id) const {
    return GetList<wire::Event>(ctx, wire::Path(wire::kListEvents, {id}), App, "eventsEnvelope",
                                "events");
  }
  std::string Logs(const net::Context& ctx, const std::string& id, const std::string& container,
                   int64_t tail, bool previous) const;
  std::vector<wire::Deployment> Deployments(const net::Context& ctx, const std::string& id) const {
    return GetList<wire::Deployment>(ctx, wire::Path(wire::kListDeployments, {id}), App,
                                     "deploymentsEnvelope", "deployments");
  }
  wire::Deployment Deployment(const net::Context& ctx, const std::string& id,
                              const std::string& deployment_id) const {
    return Get<wire::Deployment>(ctx, wire::Path(wire::kGetDeployment, {id, deployment_id}));
  }
  std::string Deploy(const net::Context& ctx, const std::string& id,
                     const DeployRequest& req) const;
  void RenameService(const net::Context& ctx, const std::string& id, const std::string& name) const;

  const std::string& Base() const { return base_; }

  // A client like this one (base, token source, App, time-out) with a connection of its own, for
  // requests made side by side with this one's. The token source is then called from several
  // threads.
  std::shared_ptr<Client> Fork() const;

 private:
  std::string base_;
  TokenSource token_;
  std::shared_ptr<net::HttpClient> http_;
};

// The API's explanation in a refused answer: its JSON "error" or "message", else the trimmed
// body cut to 300 bytes.
std::string errorMessage(const std::string& body);

constexpr size_t kMaxAnswer = 16 << 20;
// How many times a GET is sent at most when it meets transient faults.
constexpr int kAttempts = 5;
// How many times a GET is tried at most when nothing listens at the address: the pauses
// between them (0.2 s, 0.4 s) end well within a second.
constexpr int kRefusedAttempts = 3;

}  // namespace rest
