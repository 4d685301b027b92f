// What a new data folder holds: the catalog, the demo and second tenants with their users and
// apps, a running service, and a manual action for the operators.
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "sandbox/services/services.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

// Fills the store with its starting data in separately marked parts. A part's mark is written in
// the same transaction as its rows, so the two are kept or lost together. The catalog and the
// manual action come from helpers that are handed the world, while apps, tenants, users and the
// sample service are put into the store directly, as serialized messages or as JSON text.
void World::Seed() {
  // Each part of the seed runs once per data folder, in one transaction, marked done with it.
  const auto once = [this](const char* mark, const std::function<void()>& seed) {
    // A mark that is present skips the whole part, so changing a part's rows has no effect on a
    // folder that already has its mark. The marks are independent: a folder with some of them gets
    // just the parts it lacks.
    if (store->Meta(mark)) return;
    store->Tx([&] {
      seed();
      store->SetMeta(mark, "1");
    });
  };
  once("seeded:catalog2", [this] { SeedCatalog(*this); });
  once("seeded:admin", [this] { SeedManualActions(*this); });
  once("seeded:acme", [this] {
    App acme;
    acme.set_id("app_acme");
    acme.set_org(kOtherTenant);
    acme.set_name("default");
    *acme.mutable_created_at() = Now();
    store->Put(RecordOf<orbelin::v1::App>().kind, "", acme.id(), acme.SerializeAsString());
    store->Put(kTenantRows, "", kOtherTenant,
               json{{"name", "Acme"}, {"kind", "org"}, {"signupMode", "invite"}}.dump());
    store->Put(kUserRows, "", "u_ann",
               json{{"email", kOtherUser}, {"name", "Ann"}, {"tenant", kOtherTenant}}.dump());
  });
  once("seeded", [this] {
    App root;
    root.set_id("app_default");
    root.set_org(kDemoTenant);
    root.set_name("default");
    *root.mutable_created_at() = Now();
    store->Put(RecordOf<orbelin::v1::App>().kind, "", root.id(), root.SerializeAsString());
    // Copying root gives staging the same tenant and creation time; the id, name and parent are
    // what differ.
    App child = root;
    child.set_id("app_staging");
    child.set_name("staging");
    child.set_parent_id("app_default");
    store->Put(RecordOf<orbelin::v1::App>().kind, "", child.id(), child.SerializeAsString());

    store->Put(kTenantRows, "", kDemoTenant,
               json{{"name", "Demo"}, {"kind", "org"}, {"signupMode", "invite"}}.dump());
    store->Put(kUserRows, "", "u_demo",
               json{{"email", kDemoUser}, {"name", "Demo User"}, {"tenant", kDemoTenant}}.dump());
    // Of the users seeded here, this is the one whose row carries the operator flag; the others
    // leave the key out.
    store->Put(kUserRows, "", "u_ops",
               json{{"email", kOperatorUser},
                    {"name", "Operator"},
                    {"tenant", kDemoTenant},
                    {"operator", true}}
                   .dump());

    // One running service with a compose workload, so the service commands have something to
    // show.
    PaasApp svc;
    // The id is fixed and the state is set to running directly, so the service is there at once
    // with no operation to settle.
    svc.set_id("svc-web");
    svc.set_name("web");
    svc.set_app("app_default");
    svc.set_kind("compose");
    svc.set_region("local");
    svc.set_instance_type("c1.small");
    svc.set_state(RESOURCE_STATE_RUNNING);
    svc.set_public_ip("203.0.113.10");
    svc.set_hostname("web.default.sandbox.localhost");
    *svc.mutable_created_at() = Now();
    *svc.mutable_updated_at() = svc.created_at();
    store->Put(RecordOf<orbelin::v1::PaasApp>().kind, svc.app(), svc.id(), svc.SerializeAsString());
    // The workload row uses the same app and id as the service row above, which ties the two
    // together. The extra braces around the domain make an array of one object: the JSON library
    // reads a braced list as an object only if every element is a pair that starts with a string.
    store->Put(
        kWorkloadRows, svc.app(), svc.id(),
        json{{"mode", "compose"},
             {"compose", "services:\n  web:\n    image: nginx:1.27\n    ports:\n      - \"80\"\n"},
             {"env", "LOG_LEVEL=info\n"},
             {"domains",
              {{{"host", svc.hostname()},
                {"path", "/"},
                {"port", 80},
                {"https", false},
                {"service", "web"}}}}}
            .dump());
  });
}

}  // namespace sandbox
