// The catalog group: what the public catalog offers.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/catalog.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;

// Binds a printer to one list method per verb through onCall, and moves the command into cmds
// last, because the local pointer is empty from then on. The printers hold app by reference, so
// app has to outlive the group returned here.
std::unique_ptr<Command> catalogCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto regions = newCmd("regions", "List regions");
  regions->example =
      R"(  orbelin catalog regions
  # The ids of the regions that take new resources
  orbelin catalog regions --jq '.[] | select(.available) | .id')";
  onCall(app, *regions, &CatalogService::Stub::ListRegions, noFields<ListRegionsRequest>,
         [&app](const ListRegionsResponse& r, const Rows& rows) {
           printLines(app.out, r.regions(), [&rows](const Region& g) {
             return rows.kvLine(g.id(), {{"name", g.name()},
                                         {"country", g.country()},
                                         {"available", yesNo(g.available())}});
           });
         });
  cmds.push_back(std::move(regions));

  // A price in US dollars (or of no stated currency) keeps the dollar sign; any other shows
  // its currency's code after the amount.
  auto types = newCmd("types", "List instance types");
  types->example = R"(  orbelin catalog types)";
  onCall(app, *types, &CatalogService::Stub::ListInstanceTypes, noFields<ListInstanceTypesRequest>,
         [&app](const ListInstanceTypesResponse& r, const Rows& rows) {
           printLines(app.out, r.instance_types(), [&rows](const InstanceType& t) {
             // At a price of 0.5, an empty currency or USD gives "$0.500/h" and EUR gives "0.500
             // EUR/h". The third decimal keeps hourly prices below one cent apart: 0.004 would
             // read as 0.00 with two.
             const std::string price =
                 t.currency().empty() || t.currency() == "USD"
                     ? fmt::format("${:.3f}/h", t.hourly_price())
                     : fmt::format("{:.3f} {}/h", t.hourly_price(), t.currency());
             return rows.wordsLine(t.id(), {t.name(), fmt::format("{}vCPU", t.vcpus()),
                                            fmt::format("{}MB", t.memory_mb()), price});
           });
         });
  cmds.push_back(std::move(types));

  auto offerings = newCmd("offerings", "List the services on offer with their monthly prices");
  offerings->example = R"(  orbelin catalog offerings)";
  onCall(app, *offerings, &CatalogService::Stub::ListOfferings, noFields<ListOfferingsRequest>,
         [&app](const ListOfferingsResponse& r, const Rows& rows) {
           printLines(app.out, r.offerings(), [&rows](const Offering& o) {
             // With cells, the category and the price go to rows as values of their own. Otherwise
             // the line is built here as running text, such as "o-1  Backup (storage)
             // $5.00/month", and has to bring its own line end.
             if (rows.cells()) {
               return rows.wordsLine(o.id(), {o.name(), o.category(),
                                              fmt::format("${:.2f}/month", o.monthly_price())});
             }
             return fmt::format("{}  {} ({}) ${:.2f}/month\n", o.id(), o.name(), o.category(),
                                o.monthly_price());
           });
         });
  cmds.push_back(std::move(offerings));

  // The empty braces are the place where other groups pass their alternative names; this one has
  // none.
  return newGroup("catalog", "Browse the catalog", {}, std::move(cmds));
}

}  // namespace cmd
