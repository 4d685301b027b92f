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

namespace rest {

using Time = std::chrono::system_clock::time_point;

// Yields a current bearer token for one request; called once per request.
using TokenSource = std::function<std::string(const net::Context&)>;

// A refused request: "message (status)" or "the API answered <status> <reason>".
class Error : public orbelin::Error {
 public:
  Error(int status, std::string message);
  int Status;
  std::string Message;
};

struct AppInfo {
  std::string ID, Name, ParentID, TenantID;
};
struct TenantAccess {
  std::string ID, Name, Kind;
  bool Home = false;
  std::vector<AppInfo> Apps;
};
struct Me {
  std::string ID, Email, Tenant, App;
  bool Admin = false;
  std::vector<TenantAccess> Tenants;
};
struct Tenant {
  std::string ID, Name, Kind, SignupMode;
};
struct Service {
  std::string ID, Name, App, Kind, Region, InstanceType, State, Hostname, PublicIP;
};
struct ServiceRef {
  std::string ID, Name, App, Tenant, Kind;
};
struct Domain {
  std::string Host, Path;
  int64_t Port = 0;
  bool HTTPS = false;
  std::string Service;
};
struct Workload {
  std::string Mode, Image, RegistryURL, RegistryUser;
  std::string RegistryPassword;  // memory only: never printed or stored
  std::string Env, Compose;
  std::vector<Domain> Domains;
};
struct Container {
  std::string Name, Image;
};
struct WorkloadView {
  ServiceRef Service;
  rest::Workload Workload;
  std::vector<Container> Containers;
  std::string WebhookURL, PublicIP, ClusterHost;
};
struct Pod {
  std::string Name, Phase;
  bool Ready = false;
  int64_t Restarts = 0;
  std::string Reason, Message, CPU, Memory;
};
struct Event {
  std::string Type, Reason, Object, Message;
  int64_t Count = 0;
  std::optional<Time> LastSeen;  // none: not set
};
struct Deployment {
  std::string ID, Role, Status, Summary, Host;
  std::optional<Time> CreatedAt;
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
  // How often a follow (service deploy --wait) asks for the deployment again.
  std::chrono::milliseconds PollInterval{3000};

  // One request: JSON body from in (when given), answer decoded by decode (when given and the
  // body is not blank). Throws Error for a status outside 2xx, "reach %s: %w" for transport
  // failures, "read the answer to %s %s: %w" when decoding fails.
  void do_(const net::Context& ctx, const std::string& method, const std::string& path,
           const std::string& app, const std::string* in,
           const std::function<void(const std::string&)>& decode) const;
  void Do(const net::Context& ctx, const std::string& method, const std::string& path,
          const std::string* in, const std::function<void(const std::string&)>& decode) const {
    do_(ctx, method, path, App, in, decode);
  }

  rest::Me Me(const net::Context& ctx) const;
  Tenant RenameTenant(const net::Context& ctx, const std::string& id,
                      const std::string& name) const;
  std::vector<Service> Services(const net::Context& ctx, const std::string& app) const;
  WorkloadView Workload(const net::Context& ctx, const std::string& id) const;
  std::vector<Pod> Pods(const net::Context& ctx, const std::string& id,
                        const std::string& container) const;
  std::vector<Event> Events(const net::Context& ctx, const std::string& id) const;
  std::string Logs(const net::Context& ctx, const std::string& id, const std::string& container,
                   int64_t tail, bool previous) const;
  std::vector<rest::Deployment> Deployments(const net::Context& ctx, const std::string& id) const;
  rest::Deployment Deployment(const net::Context& ctx, const std::string& id,
                              const std::string& deployment_id) const;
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

// "/api/paas/" + the escaped id + rest.
std::string servicePath(const std::string& id, const std::string& rest);
// The API's explanation in a refused answer: its JSON "error" or "message", else the trimmed
// body cut to 300 bytes.
std::string errorMessage(const std::string& body);

constexpr size_t kMaxAnswer = 16 << 20;
// How many times a GET is sent at most when it meets transient faults.
constexpr int kAttempts = 5;

}  // namespace rest
