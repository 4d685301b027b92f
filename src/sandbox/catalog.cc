// The sandbox's ImageService (seeded base images, machine images of instances),
// CatalogService (regions, instance types, images and offerings), PaasService (services per
// app) and MigrationService (operators move resources between two simulated providers).
#include <fmt/format.h>

#include "orbelin/v1/catalog.grpc.pb.h"
#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/image.grpc.pb.h"
#include "orbelin/v1/migration.grpc.pb.h"
#include "orbelin/v1/paas.grpc.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "sandbox/world.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;


// Base images are shared by every app (kept with an empty app); machine images belong to one.
Image LoadImage(World& w, const Caller& c, const std::string& id) {
  // A missing row, another app's image and unreadable data all give the same NOT_FOUND, so the
  // answer does not reveal that another app has an image with this id. The return below relies on
  // Refuse not coming back.
  auto row = w.store->Get("image", id);
  Image img;
  if (!row || (!row->app.empty() && row->app != c.app) || !img.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("image {} not found", id));
  }
  return img;
}

// Applies the same visibility rule as LoadImage, but skips what does not fit where LoadImage
// refuses. IMAGE_TYPE_UNSPECIFIED means no type filter, so base and machine images come back
// together.
std::vector<Image> VisibleImages(World& w, const Caller& c, ImageType type) {
  std::vector<Image> out;
  for (const Row& r : w.store->List("image")) {
    Image img;
    if ((!r.app.empty() && r.app != c.app) || !img.ParseFromString(r.data)) continue;
    if (type != IMAGE_TYPE_UNSPECIFIED && img.type() != type) continue;
    out.push_back(img);
  }
  return out;
}

// Each call runs inside World's Handle, which supplies the Caller. Reads go through LoadImage or
// VisibleImages, while delete and update go through Own, which adds the check that protects base
// images.
class ImageImpl final : public ImageService::Service {
 public:
  explicit ImageImpl(World& w) : w_(w) {}

  grpc::Status CreateImageFromInstance(grpc::ServerContext* ctx,
                                       const CreateImageFromInstanceRequest* req,
                                       Operation* resp) override {
    return w_.Handle(ctx, "CreateImageFromInstance", [&](const Caller& c) {
      // The instance is loaded before anything is written, so an id that fails to load leaves no
      // image behind. Its region carries over to the image.
      const Instance in = Load<Instance>(w_, c, "instance", "instance", req->instance_id());
      Require(req->name(), "an image name");
      Image img;
      img.set_id(w_.store->NextID("img-"));
      img.set_name(req->name());
      img.set_description(req->description());
      img.set_type(IMAGE_TYPE_MACHINE);
      // The app is set in the record and again as the row's app in Put. The row's app is the one
      // LoadImage and VisibleImages compare.
      img.set_app(c.app);
      img.set_org(c.tenant);
      img.set_region(in.region());
      img.set_provider(kProviders[0]);
      // The image starts as "creating"; "available" is handed to StartOperation below as the
      // status that belongs to the operation's outcome.
      img.set_status("creating");
      img.set_visibility("private");
      img.set_platform("linux");
      img.set_architecture("x86_64");
      img.set_root_device_type("volume");
      img.set_source_instance(in.id());
      *img.mutable_tags() = req->tags();
      img.set_created_at(Now3339());
      // Copied rather than read from the clock again, so a new image has two equal times.
      img.set_updated_at(img.created_at());
      // Stored before StartOperation, which gets just the id and so depends on the row being
      // there.
      w_.store->Put("image", c.app, img.id(), img.SerializeAsString());
      *resp = w_.StartOperation(c, "create-image", "image", img.id(), RESOURCE_STATE_UNSPECIFIED,
                                "available");
    });
  }

  grpc::Status ListImages(grpc::ServerContext* ctx, const ImagesListRequest* req,
                          ImagesListResponse* resp) override {
    return w_.Handle(ctx, "ListImages", [&](const Caller& c) {
      // The request's type passes straight through; a request that leaves it unset lists both
      // types.
      for (const Image& img : VisibleImages(w_, c, req->type())) *resp->add_images() = img;
    });
  }

  grpc::Status GetImage(grpc::ServerContext* ctx, const GetImageRequest* req,
                        Image* resp) override {
    return w_.Handle(ctx, "GetImage", [&](const Caller& c) { *resp = LoadImage(w_, c, req->id()); });
  }

  grpc::Status DeleteImage(grpc::ServerContext* ctx, const DeleteImageRequest* req,
                           Operation* resp) override {
    return w_.Handle(ctx, "DeleteImage", [&](const Caller& c) {
      // Own refuses before any operation starts. The row is not removed here: the operation gets
      // the id together with RESOURCE_STATE_DELETED.
      const Image img = Own(c, req->id());
      *resp = w_.StartOperation(c, "delete", "image", img.id(), RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status UpdateImage(grpc::ServerContext* ctx, const UpdateImageRequest* req,
                           Image* resp) override {
    return w_.Handle(ctx, "UpdateImage", [&](const Caller& c) {
      Image img = Own(c, req->id());
      // An empty description means "leave it", so this call cannot clear one.
      if (!req->description().empty()) img.set_description(req->description());
      // Tags are merged, not replaced: {a:1, b:2} updated with {b:3} becomes {a:1, b:3}. No tag is
      // removed this way.
      for (const auto& [k, v] : req->tags()) (*img.mutable_tags())[k] = v;
      img.set_updated_at(Now3339());
      // Writing under c.app keeps the row's owner, since Own has already turned away the seeded
      // base images, which are stored with an empty app.
      w_.store->Put("image", c.app, img.id(), img.SerializeAsString());
      *resp = img;
    });
  }

 private:
  // Base images are the service's: nobody changes them.
  Image Own(const Caller& c, const std::string& id) {
    // Loading first fixes which refusal a caller sees: another app's image is NOT_FOUND, while a
    // base image, visible to all apps, is PERMISSION_DENIED.
    const Image img = LoadImage(w_, c, id);
    if (img.type() == IMAGE_TYPE_SYSTEM) {
      Refuse(grpc::StatusCode::PERMISSION_DENIED,
             fmt::format("image {} is a base image and cannot be changed", id));
    }
    return img;
  }

  World& w_;
};

// Read-only view of the catalog: no method here writes to the store. Regions and instance types
// are projected from the administration rows on each call, so an operator's change shows in the
// next answer; offerings are a fixed table.
class CatalogImpl final : public CatalogService::Service {
 public:
  explicit CatalogImpl(World& w) : w_(w) {}

  grpc::Status ListRegions(grpc::ServerContext* ctx, const ListRegionsRequest*,
                           ListRegionsResponse* resp) override {
    return w_.Handle(ctx, "ListRegions", [&](const Caller&) {
      for (const Row& r : w_.store->List("admin_region")) {
        AdminRegion a;
        // Unreadable rows and regions in a state other than "active" are left out, which is why
        // available can be set to true for the rest.
        if (!a.ParseFromString(r.data) || a.state() != "active") continue;
        Region* out = resp->add_regions();
        out->set_id(a.id());
        out->set_name(a.name());
        out->set_country(a.country());
        out->set_available(true);
        out->set_state(a.state());
      }
    });
  }

  grpc::Status ListInstanceTypes(grpc::ServerContext* ctx, const ListInstanceTypesRequest* req,
                                 ListInstanceTypesResponse* resp) override {
    return w_.Handle(ctx, "ListInstanceTypes", [&](const Caller&) {
      // The region id is checked for existence alone. The list that follows is the same for each
      // known region, and an empty id skips the check.
      if (!req->region_id().empty() && !w_.store->Get("admin_region", req->region_id())) {
        Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("region {} not found", req->region_id()));
      }
      // The public catalog is what operators made active and left enabled.
      for (const Row& r : w_.store->List("admin_instance_type")) {
        AdminInstanceType a;
        // Both switches must be on: an active type that is disabled stays hidden, as does an
        // enabled one that is not active.
        if (!a.ParseFromString(r.data) || a.state() != "active" || !a.enabled()) continue;
        InstanceType* t = resp->add_instance_types();
        t->set_id(a.id());
        t->set_name(a.name());
        t->set_vcpus(a.vcpus());
        t->set_memory_mb(a.memory_mb());
        t->set_disk_gb(a.disk_gb());
        t->set_hourly_price(a.hourly_price());
        t->set_monthly_price(a.monthly_price());
        t->set_currency(a.currency());
        t->set_family(a.family());
        t->set_state(a.state());
      }
    });
  }

  grpc::Status ListImages(grpc::ServerContext* ctx, const ListImagesRequest*,
                          ListImagesResponse* resp) override {
    return w_.Handle(ctx, "ListImages", [&](const Caller& c) {
      // Fixed to system images, so an app's machine images do not appear here; ImageService's
      // ListImages returns those.
      for (const Image& img : VisibleImages(w_, c, IMAGE_TYPE_SYSTEM)) *resp->add_images() = img;
    });
  }

  grpc::Status ListOfferings(grpc::ServerContext* ctx, const ListOfferingsRequest*,
                             ListOfferingsResponse* resp) override {
    return w_.Handle(ctx, "ListOfferings", [&](const Caller&) {
      // The table is built on each call and does not depend on the caller. A price of 0 is a valid
      // entry, as for basic support.
      for (const auto& [id, name, category, price] :
           std::vector<std::tuple<const char*, const char*, const char*, double>>{
               {"support-basic", "Basic support", "support", 0},
               {"support-business", "Business support", "support", 100},
               {"backup-plus", "Backup retention 90 days", "storage", 5}}) {
        Offering* o = resp->add_offerings();
        o->set_id(id);
        o->set_name(name);
        o->set_category(category);
        o->set_monthly_price(price);
      }
    });
  }

 private:
  World& w_;
};

// Handles the rows of kind "service", kept per app. Creation and deletion save the service in a
// transitional state and start an operation that is given the state to end in. Answers that read a
// stored service clear its secret first.
class PaasImpl final : public PaasService::Service {
 public:
  explicit PaasImpl(World& w) : w_(w) {}

  grpc::Status ListPaasKinds(grpc::ServerContext* ctx, const ListPaasKindsRequest*,
                             ListPaasKindsResponse* resp) override {
    return w_.Handle(ctx, "ListPaasKinds", [&](const Caller&) {
      // These ids must match the kinds CreatePaasApp accepts; a new kind has to be added in both
      // places and in that method's refusal text.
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
    return w_.Handle(ctx, "ListPaasApps", [&](const Caller& c) {
      for (const Row& r : w_.store->List("service", c.app)) {
        PaasApp* s = resp->add_services();
        s->ParseFromString(r.data);
        // Clears the secret in the answer only; the stored row is not written back and keeps it.
        s->clear_secret();
      }
    });
  }

  grpc::Status GetPaasApp(grpc::ServerContext* ctx, const GetPaasAppRequest* req,
                          PaasApp* resp) override {
    return w_.Handle(ctx, "GetPaasApp", [&](const Caller& c) {
      *resp = Load<PaasApp>(w_, c, "service", "service", req->id());
      // As in the list, the copy in the answer loses its secret and the stored service does not.
      resp->clear_secret();
    });
  }

  grpc::Status CreatePaasApp(grpc::ServerContext* ctx, const CreatePaasAppRequest* req,
                             CreatePaasAppResponse* resp) override {
    return w_.Handle(ctx, "CreatePaasApp", [&](const Caller& c) {
      // Name and kind are checked before NextID and Save, so a refused request uses up no id and
      // leaves no row.
      Require(req->name(), "a service name");
      const std::string& kind = req->kind();
      if (kind != "compose" && kind != "postgres" && kind != "redis") {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT,
               fmt::format("kind {} is not offered; the sandbox has compose, postgres and redis",
                           kind));
      }
      PaasApp s;
      s.set_id(w_.store->NextID("svc-"));
      s.set_name(req->name());
      s.set_app(c.app);
      s.set_kind(kind);
      // The defaults for region and instance type are ids that SeedCatalog writes; renaming a
      // seeded entry means changing them here too.
      s.set_region(req->region().empty() ? "local" : req->region());
      s.set_instance_type(req->instance_type().empty() ? "c1.small" : req->instance_type());
      s.set_image(req->image());
      s.set_state(RESOURCE_STATE_PROVISIONING);
      // A service "shop" in app "demo" gets "shop.demo.sandbox.localhost".
      s.set_hostname(fmt::format("{}.{}.sandbox.localhost", s.name(), c.app));
      *s.mutable_config() = req->config();
      *s.mutable_created_at() = TimeUtil::GetCurrentTime();
      *s.mutable_updated_at() = s.created_at();
      // The service is saved as PROVISIONING before the operation, which refers to it by id and is
      // given RUNNING as its target. The answer carries the local copy, so it shows PROVISIONING.
      Save(w_, "service", s);
      *resp->mutable_operation() =
          w_.StartOperation(c, "create", "service", s.id(), RESOURCE_STATE_RUNNING);
      *resp->mutable_service() = s;
    });
  }

  grpc::Status DeletePaasApp(grpc::ServerContext* ctx, const DeletePaasAppRequest* req,
                             Operation* resp) override {
    return w_.Handle(ctx, "DeletePaasApp", [&](const Caller& c) {
      PaasApp s = Load<PaasApp>(w_, c, "service", "service", req->id());
      // DELETING is saved first, so a reader sees the service on its way out while the operation
      // holds the final DELETED state.
      s.set_state(RESOURCE_STATE_DELETING);
      Save(w_, "service", s);
      *resp = w_.StartOperation(c, "delete", "service", s.id(), RESOURCE_STATE_DELETED);
    });
  }

 private:
  World& w_;
};

// Moves are recorded as migrations rather than on the resource itself: Record writes one, and
// ProviderOf reads them back to tell where a resource is. That makes the migration rows the source
// of truth for location. Each method demands an operator before it looks anything up.
class MigrationImpl final : public MigrationService::Service {
 public:
  explicit MigrationImpl(World& w) : w_(w) {}

  grpc::Status MigrateInstance(grpc::ServerContext* ctx, const MigrateInstanceRequest* req,
                               Operation* resp) override {
    // The four Migrate calls differ in the kind they pass. It names the kind of row to look up and
    // appears in the refusals, so it must match the name under which the resource is stored.
    return Migrate(ctx, "MigrateInstance", "instance", req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateVolume(grpc::ServerContext* ctx, const MigrateVolumeRequest* req,
                             Operation* resp) override {
    return Migrate(ctx, "MigrateVolume", "volume", req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateImage(grpc::ServerContext* ctx, const MigrateImageRequest* req,
                            Operation* resp) override {
    return Migrate(ctx, "MigrateImage", "image", req->id(), req->dest_provider(), resp);
  }
  grpc::Status MigrateSnapshot(grpc::ServerContext* ctx, const MigrateSnapshotRequest* req,
                               Operation* resp) override {
    return Migrate(ctx, "MigrateSnapshot", "snapshot", req->id(), req->dest_provider(), resp);
  }

  // Every instance and volume of the caller's app on the provider moves to the destination.
  grpc::Status DrainProvider(grpc::ServerContext* ctx, const DrainProviderRequest* req,
                             Operation* resp) override {
    return w_.Handle(ctx, "DrainProvider", [&](const Caller& c) {
      World::RequireOperator(c);
      // Checked before the default destination is chosen; otherwise an unknown provider would
      // count as "not the first" and be paired with kProviders[0].
      CheckProvider(req->provider());
      // No destination: the other provider.
      const std::string dest = !req->dest_provider().empty() ? req->dest_provider()
                               : req->provider() == kProviders[0] ? kProviders[1]
                                                                  : kProviders[0];
      CheckProvider(dest);
      // Reached only when the request names the same provider twice, since the default picks the
      // other one.
      if (req->provider() == dest) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "the destination is the provider being drained");
      }
      // Images and snapshots are not part of a drain; they move through their own Migrate calls.
      for (const char* kind : {"instance", "volume"}) {
        for (const Row& r : w_.store->List(kind, c.app)) {
          // Each match gets its own migration and operation. The operation Record returns is
          // dropped here, as the caller receives the single drain operation below. Resources
          // already elsewhere are passed over, so a second drain of the same provider does not
          // move them again.
          if (ProviderOf(r.id) == req->provider()) Record(c, kind, r.id, dest);
        }
      }
      *resp = w_.DoneOperation(c, req->decommission() ? "drain-decommission" : "drain", "provider",
                               req->provider());
      // Neither simulated provider has an API to give hosts back: that is an operator's job.
      if (req->decommission()) {
        // Built after DoneOperation because it links to that operation through resp->id().
        ManualAction a;
        a.set_id(w_.store->NextID("ma-"));
        a.set_provider(req->provider());
        a.set_resource_type("provider");
        a.set_resource_id(req->provider());
        a.set_action("decommission");
        a.set_reason(req->provider() + " has no API to release its hosts");
        a.set_instructions("Cancel the hosts' contracts in the provider's console once the "
                           "migrations are completed, then resolve this action.");
        a.set_status("queued");
        a.set_app(c.app);
        a.set_operation_id(resp->id());
        *a.mutable_created_at() = TimeUtil::GetCurrentTime();
        // Stored with an empty row app, unlike the migrations; the caller's app is kept inside the
        // record.
        w_.store->Put("manual_action", "", a.id(), a.SerializeAsString());
      }
    });
  }

  grpc::Status GetMigration(grpc::ServerContext* ctx, const GetMigrationRequest* req,
                            Migration* resp) override {
    return w_.Handle(ctx, "GetMigration", [&](const Caller& c) {
      // Comes before the lookup, so a caller who is not an operator gets the same refusal whether
      // or not the id exists.
      World::RequireOperator(c);
      *resp = Load<Migration>(w_, c, "migration", "migration", req->id());
    });
  }

  grpc::Status ListMigrations(grpc::ServerContext* ctx, const ListMigrationsRequest* req,
                              ListMigrationsResponse* resp) override {
    return w_.Handle(ctx, "ListMigrations", [&](const Caller& c) {
      World::RequireOperator(c);
      for (const Row& r : w_.store->List("migration", c.app)) {
        Migration m;
        m.ParseFromString(r.data);
        // The provider filter matches either end: a migration from A to B is listed for A and for
        // B. It combines with the state filter, and an empty filter lets everything through.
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
  // The shared path of the four calls. Checks run from caller to provider to resource, and a
  // record is written only after they have all passed.
  grpc::Status Migrate(grpc::ServerContext* ctx, const char* method, const char* kind,
                       const std::string& id, const std::string& dest, Operation* resp) {
    return w_.Handle(ctx, method, [&](const Caller& c) {
      World::RequireOperator(c);
      CheckProvider(dest);
      // Reads the raw row instead of using Load, since the id and app are enough; that lets one
      // method serve four message types without parsing them.
      auto row = w_.store->Get(kind, id);
      // The app must match exactly. A base image is stored with an empty app, so a caller who has
      // an app gets NOT_FOUND for it here, although LoadImage would show it.
      if (!row || row->app != c.app) Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("{} {} not found", kind, id));
      // A move to the current provider would add a migration with equal ends. This compares with
      // the latest recorded destination, so moving back to an earlier provider is allowed.
      if (ProviderOf(id) == dest) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION, fmt::format("{} {} is already on {}", kind, id, dest));
      }
      *resp = Record(c, kind, id, dest);
    });
  }

  // A migration record and the operation that carries it out.
  Operation Record(const Caller& c, const std::string& kind, const std::string& id,
                   const std::string& dest) {
    Migration m;
    m.set_id(w_.store->NextID("mig-"));
    m.set_kind(kind);
    // Must be read before the Put below: once this record is stored, ProviderOf would find it and
    // return the destination as the source.
    m.set_source_provider(ProviderOf(id));
    m.set_dest_provider(dest);
    m.set_resource_id(id);
    // The destination id is the old id plus the provider, as "vol-1@" followed by dest. It is
    // informative here: the resource keeps its id, and ProviderOf matches on resource_id.
    m.set_dest_resource_id(fmt::format("{}@{}", id, dest));
    m.set_state("running");
    // An instance gets snapshot-and-restore in raw format, a volume copy in raw, and an image or
    // snapshot copy in qcow2.
    m.set_method(kind == "instance" ? "snapshot-and-restore" : "copy");
    m.set_format(kind == "instance" || kind == "volume" ? "raw" : "qcow2");
    // A fixed size of 20 GiB, 21474836480 bytes. The int64_t matters: the shift would overflow a
    // 32-bit int.
    m.set_bytes(int64_t{20} << 30);
    m.set_app(c.app);
    w_.store->Put("migration", c.app, m.id(), m.SerializeAsString());
    // The operation's target is the migration, not the resource being moved, so "completed" is
    // meant for the migration's state.
    return w_.StartOperation(c, "migrate", "migration", m.id(), RESOURCE_STATE_UNSPECIFIED,
                             "completed");
  }

  // Where a resource lives now: the destination of its last migration, else the first
  // provider.
  std::string ProviderOf(const std::string& id) {
    // The value for a resource that no migration names.
    std::string provider = kProviders[0];
    // Lists the migrations of all apps, and each match overwrites the one before, so the result
    // depends on List returning older migrations first. Moves from A to B and back to A end at A.
    // Each call scans the whole list, and a drain makes one call per resource plus another for
    // each one it moves.
    for (const Row& r : w_.store->List("migration")) {
      Migration m;
      // The state is not looked at: a migration still "running" already counts as the new
      // location, so a second request for the same destination is refused at once.
      if (m.ParseFromString(r.data) && m.resource_id() == id) provider = m.dest_provider();
    }
    return provider;
  }

  World& w_;
};

}  // namespace

// The caller owns the returned services. Each holds a reference to w, so the World must outlive
// them. A new service class in this namespace takes effect once it is added here.
std::vector<std::unique_ptr<grpc::Service>> CatalogServices(World& w) {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<ImageImpl>(w));
  out.push_back(std::make_unique<CatalogImpl>(w));
  out.push_back(std::make_unique<PaasImpl>(w));
  out.push_back(std::make_unique<MigrationImpl>(w));
  return out;
}

// Base images, and the regions and instance types of the administration catalog (active, so
// the public catalog shows them).
void SeedCatalog(World& w) {
  // The ids are fixed names rather than NextID values, so clients can refer to a base image by a
  // known id such as "debian-12".
  for (const auto& [id, name, os, version] :
       std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"alpine-3.20", "Alpine Linux 3.20", "alpine", "3.20"},
           {"debian-12", "Debian 12", "debian", "12"},
           {"ubuntu-24.04", "Ubuntu 24.04 LTS", "ubuntu", "24.04"}}) {
    Image img;
    img.set_id(id);
    img.set_name(name);
    img.set_os(os);
    img.set_version(version);
    // This type is what Own tests to refuse changes and what the public catalog lists by; with
    // another type the image would become editable and vanish from that catalog.
    img.set_type(IMAGE_TYPE_SYSTEM);
    img.set_status("available");
    img.set_visibility("public");
    img.set_platform("linux");
    img.set_architecture("x86_64");
    img.set_provider(kProviders[0]);
    img.set_created_at(Now3339());
    img.set_updated_at(img.created_at());
    // The empty app makes the row visible to every app in LoadImage and VisibleImages.
    w.store->Put("image", "", img.id(), img.SerializeAsString());
  }
  for (const auto& [id, name, country] :
       std::vector<std::tuple<const char*, const char*, const char*>>{
           {"local", "This machine", "ZZ"}, {"eu-west", "Europe West", "NL"}, {"us-east", "US East", "US"}}) {
    AdminRegion r;
    r.set_id(id);
    r.set_name(name);
    r.set_country(country);
    // ListRegions skips a region in any other state.
    r.set_state("active");
    r.set_source("seed");
    w.store->Put("admin_region", "", r.id(), r.SerializeAsString());
  }
  for (const auto& [id, vcpus, memory, disk, price] :
       std::vector<std::tuple<const char*, int, int, int, double>>{
           {"c1.small", 1, 1024, 20, 0.006}, {"c1.medium", 2, 4096, 40, 0.024},
           {"m1.large", 4, 16384, 80, 0.096}}) {
    AdminInstanceType t;
    t.set_id(id);
    // Needed besides the "active" state below, since ListInstanceTypes asks for both.
    t.set_enabled(true);
    t.set_source("seed");
    // The id serves as the display name too, so the table has no separate column for it.
    t.set_name(id);
    t.set_vcpus(vcpus);
    t.set_memory_mb(memory);
    t.set_disk_gb(disk);
    t.set_hourly_price(price);
    // Derived so the two prices cannot drift apart: 0.006 an hour gives 4.38 a month, and 0.096
    // gives 70.08.
    t.set_monthly_price(price * 730);
    t.set_currency("EUR");
    // The family is the first two characters of the id, "c1" for "c1.small". An id with a longer
    // prefix before the dot would be cut short.
    t.set_family(std::string(id).substr(0, 2));
    t.set_state("active");
    w.store->Put("admin_instance_type", "", t.id(), t.SerializeAsString());
  }
}

}  // namespace sandbox
