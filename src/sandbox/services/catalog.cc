// The sandbox's CatalogService: the public catalog of regions, instance types, base images and
// offerings, which is what operators made active in the administration catalog.
#include <fmt/format.h>

#include "orbelin/v1/catalog.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Regions and instance types are read from the AdminRegion and AdminInstanceType records at each
// call, so a state change made by an operator shows on the next request. Images come from a query
// that takes the caller, and offerings from a table in the code. No handler here saves anything:
// each fills its response inside the lambda it gives to Handle, whose result is the grpc::Status.
class CatalogImpl final : public Handlers<CatalogService> {
 public:
  using Handlers::Handlers;

  grpc::Status ListRegions(grpc::ServerContext* ctx, const ListRegionsRequest*,
                           ListRegionsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller&) {
      for (const AdminRegion& a : All<AdminRegion>(w_)) {
        // Drafts, deprecated and disabled regions stay out of the public list.
        if (a.state() != "active") continue;
        Region* out = resp->add_regions();
        out->set_id(a.id());
        out->set_name(a.name());
        out->set_country(a.country());
        // Can be a constant, because a region that is not active never gets this far.
        out->set_available(true);
        out->set_state(a.state());
      }
    });
  }

  grpc::Status ListInstanceTypes(grpc::ServerContext* ctx, const ListInstanceTypesRequest* req,
                                 ListInstanceTypesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller&) {
      // An empty region_id skips the check. Otherwise a stored record is enough, whatever its
      // state, so a draft region passes too. Nothing returns after Refuse, so the code counts on
      // Refuse not coming back.
      if (!req->region_id().empty() &&
          !w_.store->Get(kRecord<AdminRegion>.kind, req->region_id())) {
        Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("region {} not found", req->region_id()));
      }
      // The public catalog is what operators made active and left enabled.
      for (const AdminInstanceType& a : All<AdminInstanceType>(w_)) {
        if (a.state() != "active" || !a.enabled()) continue;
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
    return Handle(ctx, __func__, [&](const Caller& c) {
      // The caller goes into the query together with the type that SeedCatalog gives its base
      // images.
      for (const Image& img : VisibleImages(w_, c, IMAGE_TYPE_SYSTEM)) *resp->add_images() = img;
    });
  }

  grpc::Status ListOfferings(grpc::ServerContext* ctx, const ListOfferingsRequest*,
                             ListOfferingsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller&) {
      // Offerings have no stored record behind them, so changing one means changing this table.
      // The response keeps the table's order.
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
};

}  // namespace

std::unique_ptr<grpc::Service> NewCatalogService(World& w) {
  // The service works on the World given here, so the seeds show only if SeedCatalog filled the
  // same one.
  return std::make_unique<CatalogImpl>(w);
}

// Base images, and the regions and instance types of the administration catalog (active, so
// the public catalog shows them).
void SeedCatalog(World& w) {
  // The ids are fixed text rather than generated, so they are the same in each run.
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
    // ListImages asks for this type, so an image without it would not match that query.
    img.set_type(IMAGE_TYPE_SYSTEM);
    img.set_status("available");
    img.set_visibility("public");
    img.set_platform("linux");
    img.set_architecture("x86_64");
    img.set_provider(kProviders[0]);
    img.set_created_at(Now3339());
    // Copied from created_at instead of reading the clock again, so the two times of a new image
    // are equal.
    img.set_updated_at(img.created_at());
    SaveShared(w, img);
  }
  for (const auto& [id, name, country] :
       std::vector<std::tuple<const char*, const char*, const char*>>{
           {"local", "This machine", "ZZ"},
           {"eu-west", "Europe West", "NL"},
           {"us-east", "US East", "US"}}) {
    AdminRegion r;
    r.set_id(id);
    r.set_name(name);
    r.set_country(country);
    // Set directly, without the draft step that the admin service's Create imposes; as a draft the
    // region would be hidden from ListRegions.
    r.set_state("active");
    r.set_source("seed");
    SaveShared(w, r);
  }
  for (const auto& [id, vcpus, memory, disk, price] :
       std::vector<std::tuple<const char*, int, int, int, double>>{
           {"c1.small", 1, 1024, 20, 0.006},
           {"c1.medium", 2, 4096, 40, 0.024},
           {"m1.large", 4, 16384, 80, 0.096}}) {
    AdminInstanceType t;
    t.set_id(id);
    // ListInstanceTypes needs both this flag and the active state set below; with either one
    // missing the type is skipped.
    t.set_enabled(true);
    t.set_source("seed");
    t.set_name(id);
    t.set_vcpus(vcpus);
    t.set_memory_mb(memory);
    t.set_disk_gb(disk);
    t.set_hourly_price(price);
    // The monthly price is derived from the hourly one: 0.006 gives 4.38 for c1.small and 0.096
    // gives 70.08 for m1.large.
    t.set_monthly_price(price * 730);
    t.set_currency("EUR");
    // The family is the first two characters of the id, so "c1.small" gives "c1" and "m1.large"
    // gives "m1". An id with a longer family part would need another cut.
    t.set_family(std::string(id).substr(0, 2));
    t.set_state("active");
    SaveShared(w, t);
  }
}

}  // namespace sandbox
