// The sandbox's PaasService: the hosted services of an app (their deployments and logs are on
// the REST side).
#include <fmt/format.h>

#include "orbelin/v1/paas.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Serves the hosted services of an app from stored PaasApp records. Creating one saves it as
// provisioning and starts an operation that ends in running; deleting one marks it and starts an
// operation that ends in deleted. Both reads clear the secret before the record goes into the
// reply.
class PaasImpl final : public Handlers<PaasService> {
 public:
  using Handlers::Handlers;

  grpc::Status ListPaasKinds(grpc::ServerContext* ctx, const ListPaasKindsRequest*,
                             ListPaasKindsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller&) {
      // The ids here and the kind check in CreatePaasApp must be kept in step: an id added only to
      // this table would be offered to clients and then refused on create.
      for (const auto& [id, title, port] :
           std::vector<std::tuple<const char*, const char*, const char*>>{
               {"compose", "Compose application", "80"},
               {"postgres", "PostgreSQL", "5432"},
               {"redis", "Redis", "6379"}}) {
        PaasKindInfo* k = resp->add_kinds();
        k->set_id(id);
        k->set_title(title);
        k->add_ports(port);
        k->set_hosted(true);
      }
    });
  }

  grpc::Status ListPaasApps(grpc::ServerContext* ctx, const ListPaasAppsRequest*,
                            ListPaasAppsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      // The request is not read, so the reply holds everything AllOf returns, with no paging. The
      // loop variable is a non-const reference so that the secret can be cleared and the message
      // moved out.
      for (PaasApp& s : AllOf<PaasApp>(w_, c)) {
        s.clear_secret();
        *resp->add_services() = std::move(s);
      }
    });
  }

  grpc::Status GetPaasApp(grpc::ServerContext* ctx, const GetPaasAppRequest* req,
                          PaasApp* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      *resp = Load<PaasApp>(w_, c, req->id());
      resp->clear_secret();
    });
  }

  grpc::Status CreatePaasApp(grpc::ServerContext* ctx, const CreatePaasAppRequest* req,
                             CreatePaasAppResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Require(req->name(), "a service name");
      const std::string& kind = req->kind();
      if (kind != "compose" && kind != "postgres" && kind != "redis") {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT,
               fmt::format("kind {} is not offered; the sandbox has compose, postgres and redis",
                           kind));
      }
      PaasApp s;
      s.set_id(NewID<PaasApp>(w_));
      s.set_name(req->name());
      s.set_app(c.app);
      s.set_kind(kind);
      s.set_region(req->region().empty() ? "local" : req->region());
      s.set_instance_type(req->instance_type().empty() ? "c1.small" : req->instance_type());
      s.set_image(req->image());
      s.set_state(RESOURCE_STATE_PROVISIONING);
      // A service named "api" in an app "app_staging" gets "api.app_staging.sandbox.localhost".
      s.set_hostname(fmt::format("{}.{}.sandbox.localhost", s.name(), c.app));
      *s.mutable_config() = req->config();
      *s.mutable_created_at() = Now();
      *s.mutable_updated_at() = s.created_at();
      // The reply's service is this same message, so the client sees it as provisioning and
      // follows the operation to learn when it runs.
      Save(w_, s);
      *resp->mutable_operation() = StartOperation(w_, c, "create", s, RESOURCE_STATE_RUNNING);
      *resp->mutable_service() = s;
    });
  }

  grpc::Status DeletePaasApp(grpc::ServerContext* ctx, const DeletePaasAppRequest* req,
                             Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      PaasApp s = Load<PaasApp>(w_, c, req->id());
      // The record stays readable as deleting for now; World::Settle removes a row once an
      // operation whose final state is deleted runs out its time.
      s.set_state(RESOURCE_STATE_DELETING);
      Save(w_, s);
      *resp = StartOperation(w_, c, "delete", s, RESOURCE_STATE_DELETED);
    });
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewPaasService(World& w) { return std::make_unique<PaasImpl>(w); }
}  // namespace sandbox
