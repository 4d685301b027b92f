// The sandbox's REST API: who the caller is, tenant rename, services per app, and each
// service's workload, pods, events, logs and deployments. Deployments move queued → running →
// succeeded, or failed when the compose file is one the sandbox rejects.
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "sandbox/http/routes.h"
#include "text/json.h"
#include "text/strings.h"
#include "wire/records.h"
#include "wire/rest_calls.h"

namespace sandbox {
namespace {

using json = nlohmann::json;
using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Both ForCaller and RESTBeforeBody turn refusals into HTTP through this, so a code gives the same
// status wherever it is raised. A code without a case here answers 500.
int HTTPStatus(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAUTHENTICATED:
      return 401;
    case grpc::StatusCode::PERMISSION_DENIED:
      return 403;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::FAILED_PRECONDITION:
      return 409;
    default:
      return 500;
  }
}

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Keeps the reason for the request log. The order of the tests matters: looking up a missing key
  // with [] on a const object is undefined, so contains comes first.
  if (status >= 400 && body.is_object() && body.contains("error") && body["error"].is_string()) {
    CurrentHTTPRequest().why = body["error"].get<std::string>();
  }
  res.set_content(body.dump(), "application/json");
}

json Body(const httplib::Request& req) {
  try {
    json v = text::ParseJSON(req.body);
    // An array or a bare value parses well but has no fields; refusing it here lets TextField look
    // up keys without checking again.
    if (!v.is_object())
      Refuse(grpc::StatusCode::INVALID_ARGUMENT, "the body must be a JSON object");
    return v;
  } catch (const orbelin::Error& e) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT, std::string("the body is not JSON: ") + e.what());
  }
}

// A missing field, a null and an empty string all come back as "". The renames refuse that value,
// while Deploy takes it as "not given".
std::string TextField(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("{} must be a string", key));
  }
  return it->get<std::string>();
}

// An unknown id gives a default App with an empty org, not an error, so callers compare org() and
// need no separate test for the row.
App AppOf(World& w, const std::string& id) {
  App a;
  if (auto row = w.store->Get(RecordOf<orbelin::v1::App>().kind, id)) a.ParseFromString(row->data);
  return a;
}

// A service of an app the caller's tenant owns.
PaasApp LoadService(World& w, const Caller& c, const std::string& id) {
  PaasApp s;
  auto row = w.store->Get(RecordOf<orbelin::v1::PaasApp>().kind, id);
  // A missing row, one that does not parse and a service of another tenant get the same answer, so
  // the reply does not tell a caller that someone else's service exists. The test for the row must
  // come first, as the others read it.
  if (!row || !s.ParseFromString(row->data) || AppOf(w, row->app).org() != c.tenant) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("service {} not found", id));
  }
  return s;
}

// A record of the REST API on the wire, its fields named as the client reads them.
template <typename T>
json Wire(const T& record) {
  return json(wire::ToJSON(record));
}

// Goes through protobuf's own JSON text and parses it back, so that a field can be dropped and the
// result nested in a larger answer. With the default print options, plain fields at their default
// value are left out.
json ServiceJSON(const PaasApp& s) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  (void)google::protobuf::util::MessageToJsonString(s, &out, opts);
  json v = json::parse(out);
  v.erase("secret");
  return v;
}

}  // namespace

namespace {

// The containers of a service's compose file, as the service runs them.
std::vector<ComposeService> Containers(World& w, const PaasApp& s) {
  // ParseCompose wants somewhere to put its error; reads have no use for it and show the
  // containers that came back. A workload without a compose file is parsed as empty text.
  std::string error;
  return ParseCompose(Workload(w, s).value("compose", ""), &error);
}

// A read or a restart that names a container the service does not run is refused as the
// service refuses it, naming the ones it has; nothing is made up for it.
void RequireContainer(const PaasApp& s, const std::vector<ComposeService>& containers,
                      const std::string& name) {
  // Collects the names while searching, so the list is complete by the time the refusal needs it:
  // containers web and db read "web, db".
  std::string names;
  for (const auto& cs : containers) {
    if (cs.name == name) return;
    names += (names.empty() ? "" : ", ") + cs.name;
  }
  Refuse(grpc::StatusCode::NOT_FOUND,
         fmt::format("service {} has no container {}; its containers: {}", s.id(), name,
                     names.empty() ? "none" : names));
}

}  // namespace

// Authorises the request (token, and X-Orbelin-App when sent), then runs h in one transaction
// after operations and deployments have moved on; refusals become {"error": ...}.
httplib::Server::Handler ForCaller(World& w, APIHandler h) {
  // w is held by reference and must outlive the server; h is a plain function pointer, copied into
  // the handler.
  return [&w, h](const httplib::Request& req, httplib::Response& res) {
    try {
      Caller c = w.Identify(req.get_header_value("Authorization"));
      if (req.has_header("X-Orbelin-App")) {
        // Replaces the app Identify chose, and ListServices lists by this field, so CheckApp has
        // to pass before the handler sees it.
        c.app = req.get_header_value("X-Orbelin-App");
        w.CheckApp(c, c.app);
      }
      // Taken before Tx, on the thread that received the request. The transaction may run on
      // another thread, where CurrentHTTPRequest() would give a different note; ServingRequest
      // points that thread at this one while h runs.
      HTTPNote& note = CurrentHTTPRequest();
      note.caller = c;
      // Comes before the transaction, so that h reads records on which whatever has fallen due has
      // already taken effect.
      w.Settle();
      w.store->Tx([&] {
        const ServingRequest serving(note);
        h(w, c, req, res);
      });
    } catch (const Refused& r) {
      // A failure replaces the status and body h may already have set. This handler stands before
      // the general one so that a refusal keeps its own status; other exceptions answer 500.
      Answer(res, HTTPStatus(r.status.error_code()), {{"error", r.status.error_message()}});
    } catch (const std::exception& e) {
      Answer(res, 500, {{"error", e.what()}});
    }
  };
}

void Me(World& w, const Caller& c, const httplib::Request&, httplib::Response& res) {
  // The tenant may have no row: its id then serves as its name and its kind is "org".
  const auto tenant = w.store->Get(kTenantRows, c.tenant);
  const json t = tenant ? LoadJSON(*tenant) : json::object();
  wire::TenantAccess home{c.tenant, t.value("name", c.tenant), t.value("kind", "org"), true, {}};
  // Lists the apps of all tenants and keeps the caller's by org; a row that does not parse is
  // skipped.
  for (const Row& r : w.store->List(RecordOf<orbelin::v1::App>().kind)) {
    App a;
    if (a.ParseFromString(r.data) && a.org() == c.tenant) {
      home.Apps.push_back({a.id(), a.name(), a.parent_id(), a.org()});
    }
  }
  // The default app is the fixed "app_default", even when X-Orbelin-App names another for this
  // request.
  Answer(
      res, 200,
      Wire(wire::Me{c.subject, c.email, c.tenant, "app_default", c.operator_, {std::move(home)}}));
}

void RenameTenant(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  const std::string name = TextField(Body(req), "name");
  // The checks run in a set order that decides the answer: a bad body gives 400 before the tenant
  // is looked up, then an unknown id 404, another tenant's id 403, and an empty name 400.
  auto row = w.store->Get(kTenantRows, id);
  if (!row) Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("tenant {} not found", id));
  if (id != c.tenant) {
    Refuse(grpc::StatusCode::PERMISSION_DENIED, fmt::format("tenant {} is not open to you", id));
  }
  if (name.empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "a tenant needs a name");
  // Changes the name inside the stored object and writes it back whole, so the row's other fields
  // survive the rename.
  json t = LoadJSON(*row);
  t["name"] = name;
  w.store->Put(kTenantRows, "", id, t.dump());
  Answer(res, 200, Wire(wire::Tenant{id, name, t.value("kind", "org"), t.value("signupMode", "")}));
}

// Services of the app the request names (X-Orbelin-App), else of the default app.
void ListServices(World& w, const Caller& c, const httplib::Request&, httplib::Response& res) {
  // Starts as an array so that an app without services answers [] and not null.
  json list = json::array();
  for (const Row& r : w.store->List(RecordOf<orbelin::v1::PaasApp>().kind, c.app)) {
    PaasApp s;
    if (s.ParseFromString(r.data)) list.push_back(ServiceJSON(s));
  }
  Answer(res, 200, {{"services", list}});
}

void GetWorkload(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  json wl = Workload(w, s);
  // wl is this handler's own copy, so the password leaves the answer but not the stored workload.
  // It must go before wl is put in the answer below.
  wl.erase("registryPassword");
  std::string error;
  std::vector<wire::Container> containers;
  for (const auto& cs : ParseCompose(wl.value("compose", ""), &error)) {
    containers.push_back({cs.name, cs.image});
  }
  Answer(res, 200,
         {{"service",
           Wire(wire::ServiceRef{s.id(), s.name(), s.app(), AppOf(w, s.app()).org(), s.kind()})},
          {"workload", wl},
          {"containers", Wire(containers)},
          {"webhookUrl", w.base + wire::Path(wire::kServiceHook, {s.id()})},
          {"publicIp", s.public_ip()},
          {"clusterHost", "cluster.sandbox.localhost"}});
}

void ListPods(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  const std::string only = req.has_param("container") ? req.get_param_value("container") : "";
  const std::vector<ComposeService> containers = Containers(w, s);
  // Checked before the list is built, so an unknown container is refused and does not look like
  // one without pods. An empty parameter means no filter.
  if (!only.empty()) RequireContainer(s, containers, only);
  std::vector<wire::Pod> pods;
  for (const auto& cs : containers) {
    if (!only.empty() && cs.name != only) continue;
    // One pod per container, named service-container-0: service shop with container web gives
    // shop-web-0. ListEvents builds the same name, so the two must change together for a client to
    // match them.
    pods.push_back(
        {fmt::format("{}-{}-0", s.name(), cs.name), "Running", true, 0, "", "", "3m", "24Mi"});
  }
  Answer(res, 200, {{"pods", Wire(pods)}});
}

void ListEvents(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  std::vector<wire::Event> events;
  for (const auto& cs : Containers(w, s)) {
    // Each event carries the service's updated_at, so RenameService, which sets it, moves the
    // events' time as well.
    events.push_back(
        {"Normal", "Started", fmt::format("pod/{}-{}-0", s.name(), cs.name),
         "Started container " + cs.name, 1,
         wire::Time(std::chrono::duration_cast<wire::Time::duration>(
             std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(s.updated_at()))))});
  }
  Answer(res, 200, {{"events", Wire(events)}});
}

void GetLogs(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  const std::string container =
      req.has_param("container") ? req.get_param_value("container") : s.name();
  // Without the parameter the lines carry the service's name and nothing is checked. With it, the
  // name must be a container, and an empty value is looked up like any other.
  if (req.has_param("container")) RequireContainer(s, Containers(w, s), container);
  // Only the parameter's presence counts, not its value: previous=false also selects the previous
  // logs.
  const bool previous = req.has_param("previous");
  std::vector<std::string> lines;
  for (int i = 1; i <= 20; ++i) {
    // The lines depend only on their number and the service, so repeated reads agree. The time
    // served cycles from 3 to 9 ms: request 1 takes 4, request 6 takes 9, request 7 takes 3.
    lines.push_back(fmt::format("{} {} {}: request {} served in {} ms",
                                TimeUtil::ToString(s.updated_at()), container,
                                previous ? "(previous)" : "ready", i, 3 + i % 7));
  }
  size_t tail = lines.size();
  if (req.has_param("tail")) {
    try {
      // Capped at the 20 lines there are, because the loop below subtracts tail from an unsigned
      // size. With tail=5 it starts at index 15 and gives requests 16 to 20; tail=0 gives empty
      // logs.
      tail = std::min(tail, static_cast<size_t>(std::stoul(req.get_param_value("tail"))));
    } catch (const std::exception&) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT, "tail must be a number");
    }
  }
  std::string logs;
  for (size_t i = lines.size() - tail; i < lines.size(); ++i) logs += lines[i] + "\n";
  Answer(res, 200, {{"logs", logs}});
}

void ListDeployments(World& w, const Caller& c, const httplib::Request& req,
                     httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  json list = json::array();
  for (const Row& r : w.store->List(kDeploymentRows, s.app())) {
    json d = LoadJSON(r);
    // Rows are listed by app, and an app may hold several services, so the others' deployments are
    // passed over here.
    if (d.value("service", "") != s.id()) continue;
    // Gets the row whole; service and compose are dropped only afterwards, as the answer does not
    // show them.
    DeploymentProgress(w, d);
    d.erase("service");
    d.erase("compose");
    list.insert(list.begin(), d);  // newest first
  }
  Answer(res, 200, {{"deployments", list}});
}

void GetDeployment(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  const std::string id = req.matches[2].str();
  auto row = w.store->Get(kDeploymentRows, id);
  json d = row ? LoadJSON(*row) : json::object();
  DeploymentProgress(w, d);
  // A deployment of another service is refused like a missing one, so an id opens only under the
  // service it belongs to.
  if (!row || d.value("service", "") != s.id()) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("deployment {} not found", id));
  }
  d.erase("service");
  d.erase("compose");
  Answer(res, 200, d);
}

void Deploy(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  const PaasApp s = LoadService(w, c, req.matches[1].str());
  const json body = Body(req);
  const std::string container = TextField(body, "service");
  const std::string compose = TextField(body, "compose");
  // "service" in the body names a container to restart. It is checked against the service's
  // present workload, not against a compose file sent in the same body.
  if (!container.empty()) RequireContainer(s, Containers(w, s), container);
  json d = {{"id", w.store->NextID("dep-")},
            {"service", s.id()},
            {"role", container.empty() ? "deploy" : "restart " + container},
            {"status", "queued"},
            {"summary", ""},
            {"host", ""},
            {"createdAt", Now3339()}};
  // Stored as sent, without parsing: a bad compose file does not refuse this request, it shows
  // later in the deployment's status.
  if (!compose.empty()) d["compose"] = compose;
  // The deployment, its mark as under way and its due time share one id. ForCaller's transaction
  // covers the writes; the mark's data is empty because its presence is what counts.
  w.store->Put(kDeploymentRows, s.app(), d["id"], d.dump());
  w.store->Put(kDeploymentUnderWayRows, s.app(), d["id"], "");
  w.Due(std::chrono::system_clock::now() + w.opts.operation_duration, kDeploymentRows,
        d["id"].get<std::string>());
  // 202, since the work has only been queued; the client follows it by this id through
  // GetDeployment.
  Answer(res, 202, {{"deploymentId", d["id"]}});
}

void RenameService(World& w, const Caller& c, const httplib::Request& req, httplib::Response& res) {
  PaasApp s = LoadService(w, c, req.matches[1].str());
  const std::string name = TextField(Body(req), "name");
  if (name.empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "a service needs a name");
  s.set_name(name);
  *s.mutable_updated_at() = Now();
  // Written back under the same app and id, so the record is replaced and ListServices, which
  // lists by app, still finds it.
  w.store->Put(RecordOf<orbelin::v1::PaasApp>().kind, s.app(), s.id(), s.SerializeAsString());
  Answer(res, 200, ServiceJSON(s));
}

// Runs before any body is read. A body is read only when it is capped (a Content-Length of at
// most the payload limit; chunked bodies are refused, as their size is known only after
// reading them) and, on the API's paths, only from a caller whose token holds.
bool RESTBeforeBody(World& w, const httplib::Request& req, httplib::Response& res) {
  // Faults on demand reach every route, the identity service's included; the fail rate spares
  // the discovery and keys, which a client reads before it can check what it is given.
  if (auto status = w.faults.ForPath(req.path, SparedByFailRate)) {
    // Faults come before the token check, so they also reach callers without a valid token.
    // Returning true means the request is answered and goes no further.
    Answer(res, *status, {{"error", "injected fault"}});
    return true;
  }
  const std::string encoding = text::ToLower(req.get_header_value("Transfer-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    Answer(res, 411, {{"error", "send the body with a Content-Length of at most 1 MiB"}});
    // The body is left unread on the connection, where its bytes would be taken for the next
    // request; closing prevents that.
    res.set_header("Connection", "close");
    return true;
  }
  if (UnderAPI(req.path)) {
    try {
      // Noted here as well as in ForCaller, because a path under the API that no route serves
      // never gets that far, and the log can still name its sender.
      CurrentHTTPRequest().caller = w.Identify(req.get_header_value("Authorization"));
    } catch (const Refused& r) {
      Answer(res, HTTPStatus(r.status.error_code()), {{"error", r.status.error_message()}});
      res.set_header("Connection", "close");
      return true;
    }
  }
  return false;
}

}  // namespace sandbox
