// The catalog group: what the public catalog offers.
#include "cmd/verbs.h"
#include "orbelin/v1/catalog.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;

std::unique_ptr<Command> catalogCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // The price is in the catalog's currency; the dollar sign is the product's convention.
  auto types = newCmd("types", "List instance types");
  onCall(app, *types, &CatalogService::Stub::ListInstanceTypes, noFields<ListInstanceTypesRequest>,
         [&app](const ListInstanceTypesResponse& r) {
           printLines(app.out, r.instance_types(), [](const InstanceType& t) {
             return fmt::format("{}  {} {}vCPU {}MB ${:.3f}/h\n", t.id(), t.name(), t.vcpus(),
                                t.memory_mb(), t.hourly_price());
           });
         });
  cmds.push_back(std::move(types));

  auto offerings = newCmd("offerings", "List the services on offer with their monthly prices");
  onCall(app, *offerings, &CatalogService::Stub::ListOfferings, noFields<ListOfferingsRequest>,
         [&app](const ListOfferingsResponse& r) {
           printLines(app.out, r.offerings(), [](const Offering& o) {
             return fmt::format("{}  {} ({}) ${:.2f}/month\n", o.id(), o.name(), o.category(),
                                o.monthly_price());
           });
         });
  cmds.push_back(std::move(offerings));

  return newGroup("catalog", "Browse the catalog", {}, std::move(cmds));
}

}  // namespace cmd
