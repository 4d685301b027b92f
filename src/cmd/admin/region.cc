// admin region: the region catalog, its provider-level regions and their synchronisation.
#include "cmd/admin/admin.h"

namespace cmd {

using namespace orbelin::v1;

// Builds the region command group: catalog regions at the top level, provider regions in a nested
// group, and a pair of commands for synchronising with a provider. Creates send what the flags
// hold. Updates first read the current record through the matching list call and then overwrite
// only the fields whose flags were given, so the other values survive. The sync pair is joined by
// row ids: the first command prints them with the differences, and the second sends the chosen
// ones back.
std::unique_ptr<Command> adminRegionCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List all regions (incl. disabled + mappings)");
  // update and disable look their region up through this same list call, so a region missing from
  // its answer could not be changed by them.
  admin::listTable(
      app, *list, &Admin::ListRegionsAdmin, noFields<ListRegionsAdminRequest>,
      "ID\tNAME\tCOUNTRY\tSTATE\tPROVIDERS\n",
      [](const ListRegionsAdminResponse& r) -> const auto& { return r.regions(); },
      [](const AdminRegion& g) {
        // The mapped providers share one cell, separated by spaces. Tabs are kept for the columns,
        // of which there are five.
        return fmt::format("{}\t{}\t{}\t{}\t{}\n", g.id(), g.name(), g.country(), g.state(),
                           admin::join(g.mapped_providers(), " "));
      });
  cmds.push_back(std::move(list));

  auto create = newCmd("create <id>", "Create a region", ExactArgs(1));
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "display name");
    auto* country = f.String("country", "", "ISO 3166-1 alpha-2 (example DE)");
    auto* state = admin::shownDraftState(*create);
    auto* description = f.String("description", "", "description");
    auto* regions =
        f.StringArray("provider-region", {}, "provider region id to attach (repeatable)");
    admin::saveRecord(app, *create, &Admin::CreateRegion, "created", [=](const Args& a) {
      CreateRegionRequest r;
      // The caller chooses the id of a catalog region. The provider-region create further down
      // sends no id at all.
      r.set_id(a[0]);
      r.set_name(*name);
      r.set_country(*country);
      r.set_state(*state);  // empty unless --state was given
      r.set_description(*description);
      // Ids are passed on in the order given, and a repeated one is sent twice.
      for (const auto& id : *regions) r.add_provider_region_ids(id);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update a region", ExactArgs(1));
  {
    auto& f = update->Flags();
    auto* name = f.String("name", "", "display name");
    auto* country = f.String("country", "", "ISO 3166-1 alpha-2 (example DE)");
    // A plain flag, not the draft helper that create uses: an update without --state must leave
    // the state alone.
    auto* state = f.String("state", "", admin::kStateHelp);
    auto* description = f.String("description", "", "description");
    auto* regions = f.StringArray("provider-region", {},
                                  "provider region id to attach (repeatable; replaces the join)");
    // A switch of its own is needed because an empty list cannot mean remove all: the list is also
    // empty when --provider-region is not given.
    auto* clear = f.Bool("clear-provider-regions", false,
                         "remove every provider region from this orbelin region");
    // Read-then-write: a flag not given keeps the region's value.
    admin::updateRecord(
        app, *update, &Admin::UpdateRegion, &Admin::ListRegionsAdmin,
        [](const ListRegionsAdminResponse& r) -> const auto& { return r.regions(); }, "region",
        [=](const Args&, const Given& given, UpdateRegionRequest& r) {
          // The test is whether the flag was given, not whether it has text, so --name "" sets an
          // empty name while leaving out --name keeps the old one.
          if (given("name")) r.set_name(*name);
          if (given("country")) r.set_country(*country);
          if (given("state")) r.set_state(*state);
          if (given("description")) r.set_description(*description);
          // The join is replaced only when asked; clearing wins over given ids.
          if (given("provider-region") || *clear) {
            // This switch tells a replacement from no change. With it set, an empty list means
            // that no provider region stays attached.
            r.set_update_provider_regions(true);
            // Drops any ids that came along from the record read before. With a and b there,
            // --provider-region c must send c alone, not a, b and c.
            r.clear_provider_region_ids();
            // With both flags given, the list stays empty and the switch stays set, which removes
            // every mapping.
            if (!*clear) {
              for (const auto& id : *regions) r.add_provider_region_ids(id);
            }
          }
        });
  }
  cmds.push_back(std::move(update));

  // The same change as update with --state disabled, under a shorter name. The region stays in the
  // catalog, unlike with delete.
  auto disable = newCmd("disable <id>", "Disable a region", ExactArgs(1));
  // Read-then-write like update, so every field the region has goes back as it is (the join
  // too: no replace switch). Prints nothing, or with --output json the updated record.
  onCall(app, *disable, &Admin::UpdateRegion,
         readThenWrite<UpdateRegionRequest>(
             *disable,
             findInList(
                 &Admin::ListRegionsAdmin,
                 [](const ListRegionsAdminResponse& r) -> const auto& { return r.regions(); },
                 "region"),
             [](const Args&, const Given&, UpdateRegionRequest& r) { r.set_state("disabled"); }),
         [](const AdminRegion&) {});
  cmds.push_back(std::move(disable));

  auto del = newCmd("delete <id>", "Delete a region", ExactArgs(1));
  // Both deletes in this file are built alike: first the call by id, then askFirst with the
  // question for the operator.
  admin::deleteById(app, *del, &Admin::DeleteRegion);
  askFirst(app, *del, "Delete region");
  cmds.push_back(std::move(del));

  // The provider-level regions.
  std::vector<std::unique_ptr<Command>> provider_cmds;
  // These commands are gathered in a vector of their own, which becomes one nested command further
  // down. pupdate finds its row through this list call too.
  auto plist = newCmd("list", "List provider regions");
  {
    admin::listTable(
        app, *plist, &Admin::ListProviderRegions,
        admin::providerFilter<ListProviderRegionsRequest>(*plist),
        "ID\tPROVIDER\tNATIVE\tPROVIDER_NAME\tCATALOG\tSTATE\tORBELIN\n",
        [](const ListProviderRegionsResponse& r) -> const auto& { return r.provider_regions(); },
        [](const ProviderRegion& p) {
          // CATALOG shows name() and PROVIDER_NAME shows provider_name(), two separate fields of
          // the row. Mapped region ids share the last cell, as in r1,r2.
          return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.id(), p.provider(), p.native_id(),
                             p.provider_name(), p.name(), p.state(),
                             admin::join(p.orbelin_region_ids(), ","));
        });
  }
  provider_cmds.push_back(std::move(plist));

  // Takes no id argument: the new row is described by its flags, with provider and native id as
  // the two it cannot do without.
  auto pcreate = newCmd("create", "Create a provider region");
  {
    auto& f = pcreate->Flags();
    auto* provider = f.String("provider", "", "provider name");
    auto* native_id = f.String("native-id", "", "native location id");
    auto* name = f.String("name", "", "catalog name");
    auto* provider_name = f.String("provider-name", "", "provider name");
    auto* country = f.String("country", "", "ISO 3166-1 alpha-2 (example DE)");
    auto* state = admin::shownDraftState(*pcreate);
    auto* orbelin_regions =
        f.StringSlice("orbelin-region", {}, "mapped orbelin region id (repeatable)");
    admin::saveRecord(app, *pcreate, &Admin::CreateProviderRegion, "created", [=](const Args&) {
      // Thrown while the request is being built, so no create is sent when either flag is missing
      // or empty.
      if (provider->empty() || native_id->empty()) throw orbelin::Error(admin::kProvidersRequired);
      CreateProviderRegionRequest r;
      r.set_provider(*provider);
      r.set_native_id(*native_id);
      r.set_name(*name);
      r.set_provider_name(*provider_name);
      r.set_country(*country);
      r.set_state(*state);
      for (const auto& id : *orbelin_regions) r.add_orbelin_region_ids(id);
      return r;
    });
  }
  provider_cmds.push_back(std::move(pcreate));

  auto pupdate = newCmd("update <id>", "Update a provider region", ExactArgs(1));
  {
    auto& f = pupdate->Flags();
    auto* name = f.String("name", "", "catalog name");
    auto* provider_name = f.String("provider-name", "", "provider name");
    auto* country = f.String("country", "", "ISO 3166-1 alpha-2 (example DE)");
    auto* state = f.String("state", "", admin::kStateHelp);
    auto* orbelin_regions =
        f.StringSlice("orbelin-region", {}, "mapped orbelin region id (repeatable)");
    // Read-then-write: a flag not given keeps the row's value; the mapping list has no
    // switch, so without --orbelin-region the row's own list is sent back.
    admin::updateRecord(
        app, *pupdate, &Admin::UpdateProviderRegion, &Admin::ListProviderRegions,
        [](const ListProviderRegionsResponse& r) -> const auto& { return r.provider_regions(); },
        "provider region",
        [=](const Args&, const Given& given, UpdateProviderRegionRequest& r) {
          if (given("name")) r.set_name(*name);
          if (given("provider-name")) r.set_provider_name(*provider_name);
          if (given("country")) r.set_country(*country);
          if (given("state")) r.set_state(*state);
          // Here the given ids replace the whole list instead of adding to it.
          if (given("orbelin-region")) {
            // The row's own ids are already in the request. For a row mapped to a,
            // --orbelin-region b would otherwise send a and b.
            r.clear_orbelin_region_ids();
            for (const auto& id : *orbelin_regions) r.add_orbelin_region_ids(id);
          }
        });
  }
  provider_cmds.push_back(std::move(pupdate));
  auto pdelete = newCmd("delete <id>", "Delete a provider region", ExactArgs(1));
  admin::deleteById(app, *pdelete, &Admin::DeleteProviderRegion);
  askFirst(app, *pdelete, "Delete provider region");
  provider_cmds.push_back(std::move(pdelete));
  // The nested group goes in as a single command, which gives paths such as region provider list.
  cmds.push_back(newGroup("provider", "Provider-level regions", {}, std::move(provider_cmds)));

  auto sync = newCmd("sync <provider>", "Sync regions from a provider", ExactArgs(1));
  {
    auto* apply = sync->Flags().Bool("apply", false, admin::kApplyHelp);
    onCall(
        app, *sync, &Admin::SyncProviderRegions,
        [=](const Args& a) {
          SyncProviderRegionsRequest r;
          r.set_provider(a[0]);
          // Sent either way: without --apply the request says false explicitly.
          r.set_apply(*apply);
          return r;
        },
        admin::syncPreview<SyncProviderRegionsResponse>(
            app, "MODIFICATION\tINSTANCE\tPROPERTY\tOLD\tVALUE\tROW_ID\n",
            [](const SyncDiffRow& d) {
              // Six cells, matching the header. The last one, ROW_ID, is the value to copy into
              // --row-id of sync-apply.
              return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", d.modification(), d.instance_name(),
                                 d.property_name(), d.property_old_value(), d.property_value(),
                                 d.row_id());
            }));
  }
  cmds.push_back(std::move(sync));

  auto sync_apply =
      newCmd("sync-apply <provider>", "Apply selected region sync diff rows", ExactArgs(1));
  {
    // The ids come from the ROW_ID column that sync prints, one flag for each row to apply.
    auto* rows = sync_apply->Flags().StringArray("row-id", {}, admin::kRowIDHelp);
    onCall(
        app, *sync_apply, &Admin::ApplyProviderRegionSync,
        [=](const Args& a) {
          ApplyProviderRegionSyncRequest r;
          r.set_provider(a[0]);
          for (const auto& id : *rows) r.add_row_ids(id);
          return r;
        },
        [&app](const ApplyProviderRegionSyncResponse& r) {
          // Counts the rows listed in the answer, not the ids sent: three ids given and two listed
          // as applied print applied 2 row(s).
          app.out << fmt::format("applied {} row(s)\n", r.applied_size());
        });
  }
  cmds.push_back(std::move(sync_apply));

  return newGroup("region", "Manage the region catalog", {"regions"}, std::move(cmds));
}

}  // namespace cmd
