// The sandbox's MigrationService: operators move resources between the two simulated
// providers; each move is a migration record and the operation that carries it out.
#include <fmt/format.h>

#include "orbelin/v1/migration.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

class MigrationImpl final : public Handlers<MigrationService> {
 public:
  using Handlers::Handlers;

  grpc::Status MigrateInstance(grpc::ServerContext* ctx, const MigrateInstanceRequest* req,
                               Operation* resp) override {
    return Migrate<Instance>(ctx, __func__, req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateVolume(grpc::ServerContext* ctx, const MigrateVolumeRequest* req,
                             Operation* resp) override {
    return Migrate<Volume>(ctx, __func__, req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateImage(grpc::ServerContext* ctx, const MigrateImageRequest* req,
                            Operation* resp) override {
    return Migrate<Image>(ctx, __func__, req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateSnapshot(grpc::ServerContext* ctx, const MigrateSnapshotRequest* req,
                               Operation* resp) override {
    return Migrate<Snapshot>(ctx, __func__, req->id(), req->dest_provider(), resp);
  }

  // Every instance and volume of the caller's app on the provider moves to the destination.
  grpc::Status DrainProvider(grpc::ServerContext* ctx, const DrainProviderRequest* req,
                             Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      World::RequireOperator(c);
      CheckProvider(req->provider());
      // No destination: the other provider.
      const std::string dest = !req->dest_provider().empty()      ? req->dest_provider()
                               : req->provider() == kProviders[0] ? kProviders[1]
                                                                  : kProviders[0];
      CheckProvider(dest);
      if (req->provider() == dest) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "the destination is the provider being drained");
      }
      for (const char* kind : {kRecord<Instance>.kind, kRecord<Volume>.kind}) {
        for (const Row& r : w_.store->List(kind, c.app)) {
          if (ProviderOf(r.id) == req->provider()) Record(c, kind, r.id, dest);
        }
      }
      *resp = w_.DoneOperation(c, req->decommission() ? "drain-decommission" : "drain", "provider",
                               req->provider());
      // Neither simulated provider has an API to give hosts back: that is an operator's job.
      if (req->decommission()) {
        ManualAction a;
        a.set_id(NewID<ManualAction>(w_));
        a.set_provider(req->provider());
        a.set_resource_type("provider");
        a.set_resource_id(req->provider());
        a.set_action("decommission");
        a.set_reason(req->provider() + " has no API to release its hosts");
        a.set_instructions(
            "Cancel the hosts' contracts in the provider's console once the "
            "migrations are completed, then resolve this action.");
        a.set_status("queued");
        a.set_app(c.app);
        a.set_operation_id(resp->id());
        *a.mutable_created_at() = Now();
        SaveShared(w_, a);
      }
    });
  }

  grpc::Status GetMigration(grpc::ServerContext* ctx, const GetMigrationRequest* req,
                            Migration* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      World::RequireOperator(c);
      *resp = Load<Migration>(w_, c, req->id());
    });
  }

  grpc::Status ListMigrations(grpc::ServerContext* ctx, const ListMigrationsRequest* req,
                              ListMigrationsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      World::RequireOperator(c);
      for (const Migration& m : AllOf<Migration>(w_, c)) {
        if (!req->provider().empty() && m.source_provider() != req->provider() &&
            m.dest_provider() != req->provider()) {
          continue;
        }
        if (!req->state().empty() && m.state() != req->state()) continue;
        *resp->add_migrations() = m;
      }
    });
  }

 private:
  template <typename M>
  grpc::Status Migrate(grpc::ServerContext* ctx, const char* method, const std::string& id,
                       const std::string& dest, Operation* resp) {
    return Handle(ctx, method, [&](const Caller& c) {
      World::RequireOperator(c);
      CheckProvider(dest);
      Load<M>(w_, c, id);  // NotFound unless the caller's app holds it
      if (ProviderOf(id) == dest) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("{} {} is already on {}", kRecord<M>.label, id, dest));
      }
      *resp = Record(c, kRecord<M>.kind, id, dest);
    });
  }

  // A migration record and the operation that carries it out.
  Operation Record(const Caller& c, const std::string& kind, const std::string& id,
                   const std::string& dest) {
    Migration m;
    m.set_id(NewID<Migration>(w_));
    m.set_kind(kind);
    m.set_source_provider(ProviderOf(id));
    m.set_dest_provider(dest);
    m.set_resource_id(id);
    m.set_dest_resource_id(fmt::format("{}@{}", id, dest));
    m.set_state("running");
    m.set_method(kind == "instance" ? "snapshot-and-restore" : "copy");
    m.set_format(kind == "instance" || kind == "volume" ? "raw" : "qcow2");
    m.set_bytes(int64_t{20} << 30);
    m.set_app(c.app);
    Save(w_, m);
    return StartOperation(w_, c, "migrate", m, RESOURCE_STATE_UNSPECIFIED, "completed");
  }

  // Where a resource lives now: the destination of its last migration, else the first
  // provider.
  std::string ProviderOf(const std::string& id) {
    std::string provider = kProviders[0];
    for (const Migration& m : All<Migration>(w_)) {
      if (m.resource_id() == id) provider = m.dest_provider();
    }
    return provider;
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewMigrationService(World& w) {
  return std::make_unique<MigrationImpl>(w);
}
}  // namespace sandbox
