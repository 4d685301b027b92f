#include "sandbox/server.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "iam/client.h"
#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/iam.grpc.pb.h"
#include "orbelin/v1/operations.grpc.pb.h"
#include "sandbox/identity.h"
#include "sdk/call.h"
#include "sandbox/store.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// A refusal that becomes the call's status.
struct Refused {
  grpc::Status status;
};
[[noreturn]] void Refuse(grpc::StatusCode code, const std::string& message) {
  throw Refused{grpc::Status(code, message)};
}

struct Caller {
  std::string subject;
  std::string tenant;
  std::string app;
};

// The state every service shares.
struct World {
  Options opts;
  std::string base;  // http://host:port
  std::unique_ptr<Store> store;
  std::unique_ptr<Signer> signer;
  std::unique_ptr<iam::Client> verifier;

  void Log(const std::string& line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::cerr << TimeUtil::ToString(TimeUtil::GetCurrentTime()) << " " << line << std::endl;
  }

  // The caller of a gRPC call: a valid token, and an app of the caller's tenant.
  Caller Authorize(grpc::ServerContext* ctx) {
    const auto& md = ctx->client_metadata();
    auto auth = md.find("authorization");
    if (auth == md.end()) Refuse(grpc::StatusCode::UNAUTHENTICATED, "no access token");
    const std::string value(auth->second.data(), auth->second.size());
    if (value.rfind("Bearer ", 0) != 0) {
      Refuse(grpc::StatusCode::UNAUTHENTICATED, "the authorization is not a bearer token");
    }
    iam::Identity id;
    try {
      id = verifier->VerifyAccessToken(net::Context::Background(), value.substr(7));
    } catch (const orbelin::Error& e) {
      Refuse(grpc::StatusCode::UNAUTHENTICATED, e.what());
    }
    Caller c{id.Subject, id.TenantID, "app_default"};
    if (auto app = md.find("x-orbelin-app"); app != md.end()) {
      c.app = std::string(app->second.data(), app->second.size());
    }
    const auto row = store->Get("app", c.app);
    App a;
    if (!row || !a.ParseFromString(row->data) || a.org() != c.tenant) {
      Refuse(grpc::StatusCode::PERMISSION_DENIED, fmt::format("app {} is not open to you", c.app));
    }
    return c;
  }

  // Runs a call: authorisation, then fn in one transaction; refusals become the status.
  template <typename F>
  grpc::Status Handle(grpc::ServerContext* ctx, const char* method, F fn) {
    grpc::Status status = grpc::Status::OK;
    try {
      const Caller caller = Authorize(ctx);
      store->Tx([&] {
        Settle();
        fn(caller);
      });
    } catch (const Refused& r) {
      status = r.status;
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
    Log(fmt::format("grpc {} {}", method, orbelinsdk::CodeName(status.error_code())));
    return status;
  }

  // Starts an operation on a resource; when it is done the resource takes final_state
  // (RESOURCE_STATE_DELETED removes it).
  Operation StartOperation(const Caller& c, const std::string& action,
                           const std::string& resource_id, ResourceState final_state) {
    Operation op;
    op.set_id(store->NextID("op-"));
    op.set_action(action);
    op.set_resource_id(resource_id);
    op.set_resource_type("instance");
    op.set_state(OPERATION_STATE_PENDING);
    op.set_app(c.app);
    *op.mutable_created_at() = TimeUtil::GetCurrentTime();
    *op.mutable_updated_at() = op.created_at();
    store->Put("operation", c.app, op.id(), op.SerializeAsString());
    store->Put("effect", c.app, op.id(), resource_id + "\n" + std::to_string(final_state));
    return op;
  }

  // Moves every operation on by the time passed, and applies those that finished.
  void Settle() {
    const auto now = TimeUtil::GetCurrentTime();
    const int64_t total = opts.operation_duration.count();
    for (const Row& effect : store->List("effect")) {
      auto row = store->Get("operation", effect.id);
      Operation op;
      if (!row || !op.ParseFromString(row->data)) {
        store->Delete("effect", effect.id);
        continue;
      }
      const int64_t elapsed = TimeUtil::DurationToMilliseconds(now - op.created_at());
      if (elapsed < total) {
        op.set_progress(static_cast<int32_t>(total > 0 ? elapsed * 100 / total : 100));
        op.set_state(elapsed * 5 >= total ? OPERATION_STATE_RUNNING : OPERATION_STATE_PENDING);
        store->Put("operation", row->app, op.id(), op.SerializeAsString());
        continue;
      }
      const size_t nl = effect.data.find('\n');
      const std::string resource = effect.data.substr(0, nl);
      const auto state = static_cast<ResourceState>(std::stoi(effect.data.substr(nl + 1)));
      if (auto inst = store->Get("instance", resource)) {
        Instance in;
        in.ParseFromString(inst->data);
        if (state == RESOURCE_STATE_DELETED) {
          store->Delete("instance", resource);
        } else {
          in.set_state(state);
          *in.mutable_updated_at() = now;
          store->Put("instance", inst->app, in.id(), in.SerializeAsString());
        }
      }
      op.set_state(OPERATION_STATE_DONE);
      op.set_progress(100);
      op.set_message(fmt::format("{} {}: done", op.action(), resource));
      *op.mutable_updated_at() = now;
      store->Put("operation", row->app, op.id(), op.SerializeAsString());
      store->Delete("effect", effect.id);
    }
  }

  Instance LoadInstance(const Caller& c, const std::string& id) {
    auto row = store->Get("instance", id);
    Instance in;
    if (!row || row->app != c.app || !in.ParseFromString(row->data)) {
      Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("instance {} not found", id));
    }
    return in;
  }
  void SaveInstance(const Instance& in) {
    store->Put("instance", in.app(), in.id(), in.SerializeAsString());
  }

  void Seed() {
    if (store->Meta("seeded")) return;
    store->Tx([&] {
      App root;
      root.set_id("app_default");
      root.set_org(kDemoTenant);
      root.set_name("default");
      *root.mutable_created_at() = TimeUtil::GetCurrentTime();
      store->Put("app", "", root.id(), root.SerializeAsString());
      App child = root;
      child.set_id("app_staging");
      child.set_name("staging");
      child.set_parent_id("app_default");
      store->Put("app", "", child.id(), child.SerializeAsString());
      store->SetMeta("seeded", "1");
    });
  }
};

class ComputeImpl final : public ComputeService::Service {
 public:
  explicit ComputeImpl(World& w) : w_(w) {}

  grpc::Status CreateInstance(grpc::ServerContext* ctx, const CreateInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "CreateInstance", [&](const Caller& c) {
      if (req->instance().name().empty()) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "an instance needs a name");
      }
      Instance in = req->instance();
      in.set_id(w_.store->NextID("i-"));
      in.set_app(c.app);
      in.set_org(c.tenant);
      in.set_state(RESOURCE_STATE_PROVISIONING);
      in.set_private_ip(fmt::format("10.0.0.{}", 2 + std::stoi(in.id().substr(2)) % 250));
      *in.mutable_created_at() = TimeUtil::GetCurrentTime();
      *in.mutable_updated_at() = in.created_at();
      w_.SaveInstance(in);
      *resp = w_.StartOperation(c, "create", in.id(), RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status GetInstance(grpc::ServerContext* ctx, const GetInstanceRequest* req,
                           Instance* resp) override {
    return w_.Handle(ctx, "GetInstance",
                     [&](const Caller& c) { *resp = w_.LoadInstance(c, req->id()); });
  }

  grpc::Status ListInstances(grpc::ServerContext* ctx, const ListInstancesRequest*,
                             ListInstancesResponse* resp) override {
    return w_.Handle(ctx, "ListInstances", [&](const Caller& c) {
      for (const Row& r : w_.store->List("instance", c.app)) {
        resp->add_instances()->ParseFromString(r.data);
      }
    });
  }

  grpc::Status StartInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                             Operation* resp) override {
    return Action(ctx, "start", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  grpc::Status StopInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                            Operation* resp) override {
    return Action(ctx, "stop", req->id(), RESOURCE_STATE_STOPPING, RESOURCE_STATE_STOPPED, resp);
  }
  grpc::Status RebootInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "reboot", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  grpc::Status SuspendInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                               Operation* resp) override {
    return Action(ctx, "suspend", req->id(), RESOURCE_STATE_STOPPING, RESOURCE_STATE_SUSPENDED,
                  resp);
  }
  grpc::Status ResumeInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "resume", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  grpc::Status DeleteInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "delete", req->id(), RESOURCE_STATE_DELETING, RESOURCE_STATE_DELETED, resp);
  }

  grpc::Status ResizeInstance(grpc::ServerContext* ctx, const ResizeInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "ResizeInstance", [&](const Caller& c) {
      Instance in = w_.LoadInstance(c, req->id());
      const ResourceState before = in.state();
      in.set_instance_type(req->instance_type());
      w_.SaveInstance(in);
      *resp = w_.StartOperation(c, "resize", in.id(), before);
    });
  }

  // Empty texts keep what the instance has; the rest is taken as sent.
  grpc::Status UpdateInstance(grpc::ServerContext* ctx, const UpdateInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "UpdateInstance", [&](const Caller& c) {
      Instance in = w_.LoadInstance(c, req->id());
      if (!req->name().empty()) in.set_name(req->name());
      if (!req->user_data().empty()) in.set_user_data(req->user_data());
      for (const auto& [k, v] : req->tags()) (*in.mutable_tags())[k] = v;
      in.set_deletion_protection(req->deletion_protection());
      w_.SaveInstance(in);
      *resp = w_.StartOperation(c, "update", in.id(), in.state());
    });
  }

  grpc::Status GetSystemLog(grpc::ServerContext* ctx, const GetSystemLogRequest* req,
                            GetSystemLogResponse* resp) override {
    return w_.Handle(ctx, "GetSystemLog", [&](const Caller& c) {
      const Instance in = w_.LoadInstance(c, req->id());
      resp->set_content(fmt::format("[    0.000000] orbelin sandbox: {} ({}) booted\n"
                                    "[    0.100000] cloud-init: {} bytes of user data",
                                    in.id(), in.name(), in.user_data().size()));
    });
  }

 private:
  grpc::Status Action(grpc::ServerContext* ctx, const char* verb, const std::string& id,
                      ResourceState during, ResourceState after, Operation* resp) {
    return w_.Handle(ctx, verb, [&](const Caller& c) {
      Instance in = w_.LoadInstance(c, id);
      if (after == RESOURCE_STATE_DELETED && in.deletion_protection()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("instance {} has deletion protection; turn it off first", id));
      }
      in.set_state(during);
      w_.SaveInstance(in);
      *resp = w_.StartOperation(c, verb, id, after);
    });
  }

  World& w_;
};

class OperationsImpl final : public OperationService::Service {
 public:
  explicit OperationsImpl(World& w) : w_(w) {}

  grpc::Status GetOperation(grpc::ServerContext* ctx, const GetOperationRequest* req,
                            Operation* resp) override {
    return w_.Handle(ctx, "GetOperation", [&](const Caller& c) {
      auto row = w_.store->Get("operation", req->id());
      if (!row || row->app != c.app) {
        Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("operation {} not found", req->id()));
      }
      resp->ParseFromString(row->data);
    });
  }

  grpc::Status ListOperations(grpc::ServerContext* ctx, const ListOperationsRequest*,
                              ListOperationsResponse* resp) override {
    return w_.Handle(ctx, "ListOperations", [&](const Caller& c) {
      for (const Row& r : w_.store->List("operation", c.app)) {
        resp->add_operations()->ParseFromString(r.data);
      }
    });
  }

 private:
  World& w_;
};

class IamImpl final : public IamService::Service {
 public:
  explicit IamImpl(World& w) : w_(w) {}

  grpc::Status ListApps(grpc::ServerContext* ctx, const ListAppsRequest* req,
                        ListAppsResponse* resp) override {
    return w_.Handle(ctx, "ListApps", [&](const Caller& c) {
      for (const Row& r : w_.store->List("app")) {
        App a;
        a.ParseFromString(r.data);
        if (a.org() != c.tenant || (!req->org().empty() && a.org() != req->org())) continue;
        *resp->add_apps() = a;
      }
    });
  }

 private:
  World& w_;
};

std::atomic<bool> g_stop{false};

std::pair<std::string, int> HostPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw orbelin::Error("bad address " + address + ": no port");
  try {
    return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
  } catch (const std::exception&) {
    throw orbelin::Error("bad address " + address + ": the port is not a number");
  }
}

void OpenWorld(World& w, const Options& opts) {
  w.opts = opts;
  w.base = "http://" + opts.http_address;
  orbelin::MakeDirs(opts.data_dir, 0700);
  w.store = std::make_unique<Store>(opts.data_dir + "/sandbox.db");
  w.signer = Signer::LoadOrCreate(opts.data_dir + "/signing-key.pem");
}

void RESTRoutes(World& w, httplib::Server& http) {
  const auto json = [](httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  http.Get("/iam/common/.well-known/openid-configuration",
           [&w, json](const httplib::Request&, httplib::Response& res) {
             const std::string iss = w.base + "/iam/common";
             json(res, 200,
                  {{"issuer", iss},
                   {"authorization_endpoint", iss + "/authorize"},
                   {"token_endpoint", iss + "/token"},
                   {"jwks_uri", iss + "/keys"},
                   {"revocation_endpoint", iss + "/revoke"}});
           });
  http.Get("/iam/common/keys", [&w, json](const httplib::Request&, httplib::Response& res) {
    json(res, 200, w.signer->JWKS());
  });
  // REST requests carry a bearer token verified like the gRPC ones.
  const auto identity = [&w](const httplib::Request& req) -> std::optional<iam::Identity> {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
    try {
      return w.verifier->VerifyAccessToken(net::Context::Background(), auth.substr(7));
    } catch (const orbelin::Error&) {
      return std::nullopt;
    }
  };
  http.Get("/api/auth/me", [&w, json, identity](const httplib::Request& req,
                                               httplib::Response& res) {
    const auto id = identity(req);
    if (!id) return json(res, 401, {{"error", "a valid access token is required"}});
    nlohmann::json apps = nlohmann::json::array();
    for (const Row& r : w.store->List("app")) {
      App a;
      a.ParseFromString(r.data);
      if (a.org() == id->TenantID) apps.push_back({{"id", a.id()}, {"name", a.name()}});
    }
    json(res, 200,
         {{"id", id->Subject},
          {"email", id->Email},
          {"tenant", id->TenantID},
          {"tenants",
           {{{"id", id->TenantID}, {"name", "Demo"}, {"kind", "org"}, {"apps", apps}}}}});
  });
  http.Get("/v1/paas", [json, identity](const httplib::Request& req, httplib::Response& res) {
    if (!identity(req)) return json(res, 401, {{"error", "a valid access token is required"}});
    json(res, 200, {{"services", nlohmann::json::array()}});
  });
  http.set_logger([&w](const httplib::Request& req, const httplib::Response& res) {
    w.Log(fmt::format("http {} {} {}", req.method, req.path, res.status));
  });
}

}  // namespace

std::string DemoToken(const Options& opts) {
  World w;
  OpenWorld(w, opts);
  return AccessToken(*w.signer, w.base, kDemoTenant, "u_demo", kDemoUser, opts.token_lifetime);
}

void Serve(const Options& opts) {
  World w;
  OpenWorld(w, opts);
  w.Seed();
  iam::Config cfg;
  cfg.Issuer = w.base + "/iam/common";
  cfg.ClientID = kClientID;
  w.verifier = iam::Client::New(cfg);

  httplib::Server http;
  http.set_payload_max_length(1 << 20);
  // No SO_REUSEPORT: a second sandbox on the same port must fail, not share it.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  RESTRoutes(w, http);
  const auto [host, port] = HostPort(opts.http_address);
  if (!http.bind_to_port(host, port)) {
    throw orbelin::Error("listen on " + opts.http_address + ": address in use or not available");
  }
  std::thread http_thread([&http] { http.listen_after_bind(); });

  ComputeImpl compute(w);
  OperationsImpl operations(w);
  IamImpl apps(w);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(opts.grpc_address, grpc::InsecureServerCredentials(), &bound);
  builder.SetMaxReceiveMessageSize(4 << 20);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&compute);
  builder.RegisterService(&operations);
  builder.RegisterService(&apps);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    http.stop();
    http_thread.join();
    throw orbelin::Error("listen on " + opts.grpc_address + ": address in use or not available");
  }
  // Scripts stop the sandbox through this file (scripts/sandbox.sh stop).
  const std::string pid_file = opts.data_dir + "/sandbox.pid";
  {
    orbelin::AtomicFile pid(pid_file, 0600);
    pid.Commit(std::to_string(getpid()) + "\n");
  }
  w.Log(fmt::format("serving gRPC on {} and HTTP on {} (data in {})", opts.grpc_address,
                    opts.http_address, opts.data_dir));

  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w.Log("stopping");
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  http.stop();
  http_thread.join();
  unlink(pid_file.c_str());
}

}  // namespace sandbox
