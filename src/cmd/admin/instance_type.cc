// admin instance-type and provider-instance-type: the instance-type catalog, the provider
// instance types behind it, their mapping and their synchronisation.
#include "cmd/admin/admin.h"

namespace cmd {

using namespace orbelin::v1;

namespace {

// The seven values create and update send, defaults included.
struct TypeFlags {
  // The fields point at values held by the command's flag set. Registration only creates them with
  // their defaults, and parsing fills them in, so dereference them while the command runs and not
  // while it is being built.
  std::string* name;
  std::string* family;
  std::string* description;
  int64_t* vcpus;
  int64_t* memory_mb;
  int64_t* disk_gb;
  bool* enabled;
};

// Registers the same seven flags for create and update, so their names and help stay alike. The
// initialiser is positional and runs left to right: each entry must stand in the order of the
// struct's fields, and swapping two Int64 entries would still compile. The defaults reach the
// server only through create, because update sends just the flags that were typed.
TypeFlags typeFlags(Command& cmd) {
  auto& f = cmd.Flags();
  return TypeFlags{
      f.String("name", "", "display name"),       f.String("family", "General purpose", "family"),
      f.String("description", "", "description"), f.Int64("vcpus", 1, "vCPUs"),
      f.Int64("memory-mb", 2048, "memory MB"),    f.Int64("disk-gb", 20, "disk GB"),
      f.Bool("enabled", true, "enabled")};
}

// The values of the flags given, over what r holds: what update sends.
template <typename Request>
void overlayType(Request& r, const TypeFlags& t, const Given& given) {
  // The test is whether the flag was typed, not whether its value is empty or zero. So
  // --description "" clears the description and --enabled=false is sent, while update with --vcpus
  // 4 alone changes the vCPUs and leaves the memory as stored instead of resetting it to the
  // flag's default of 2048.
  if (given("name")) r.set_name(*t.name);
  if (given("family")) r.set_family(*t.family);
  if (given("description")) r.set_description(*t.description);
  if (given("vcpus")) r.set_vcpus(static_cast<int32_t>(*t.vcpus));
  if (given("memory-mb")) r.set_memory_mb(static_cast<int32_t>(*t.memory_mb));
  if (given("disk-gb")) r.set_disk_gb(static_cast<int32_t>(*t.disk_gb));
  if (given("enabled")) r.set_enabled(*t.enabled);
}

// Sends all seven values whether typed or not, since a new record has nothing to keep. With no
// flags the request carries family "General purpose", 1 vCPU, 2048 MB of memory, 20 GB of disk,
// enabled true, and an empty name and description. The id is not a flag, so the caller sets it.
template <typename Request>
void setType(Request& r, const TypeFlags& t) {
  r.set_name(*t.name);
  r.set_family(*t.family);
  r.set_description(*t.description);
  // Parsed as 64-bit and narrowed without a range check, as the catalog has always done.
  r.set_vcpus(static_cast<int32_t>(*t.vcpus));
  r.set_memory_mb(static_cast<int32_t>(*t.memory_mb));
  r.set_disk_gb(static_cast<int32_t>(*t.disk_gb));
  r.set_enabled(*t.enabled);
}

// "+p1 -p2 ": availability and provider of each mapping, each followed by a space.
std::string providersCell(const AdminInstanceType& t) {
  // Stays empty for a type without mappings, which leaves the last column of the list blank.
  std::string out;
  for (const auto& m : t.providers())
    out += fmt::format("{}{} ", m.available() ? "+" : "-", m.provider());
  return out;
}

// The provider-level update shared by `instance-type provider update` and
// `provider-instance-type update`, read-then-write: fields not given keep the row's values.
std::unique_ptr<Command> providerTypeUpdate(App& app) {
  // Each call builds a separate command with its own flags, because a command is owned by the one
  // group it is moved into.
  auto cmd = newCmd("update <id>", "Update a provider instance type", ExactArgs(1));
  auto& f = cmd->Flags();
  // The empty and zero defaults below are placeholders: the overlay copies a scalar flag only when
  // it was typed, so a price of 0 is sent for --provider-hourly 0 but not when the flag is left
  // out.
  auto* name = f.String("name", "", "catalog name");
  auto* provider_name = f.String("provider-name", "", "provider name");
  auto* vcpus = f.Int64("provider-vcpus", 0, "provider vCPUs");
  auto* memory = f.Int64("provider-memory-mb", 0, "provider memory MB");
  auto* disk = f.Int64("provider-disk-gb", 0, "provider disk GB");
  auto* currency = f.String("provider-currency", "", "provider currency");
  auto* hourly = f.Float64("provider-hourly", 0, "provider hourly price");
  auto* monthly = f.Float64("provider-monthly", 0, "provider monthly price");
  auto* images =
      f.StringArray("provider-machine-image", {}, "provider machine image id (repeatable)");
  auto* replace =
      f.Bool("replace-provider-machine-images", false, "replace the provider machine image join");
  // The overlay runs long after this function has returned, so it captures the flag pointers by
  // value; capturing these locals by reference would leave it with dangling references.
  admin::updateRecord(
      app, *cmd, &Admin::UpdateProviderInstanceType, &Admin::ListProviderInstanceTypes,
      [](const ListProviderInstanceTypesResponse& r) -> const auto& {
        // The declared reference return type matters: plain auto would copy the whole repeated
        // field out of the answer.
        return r.provider_instance_types();
      },
      "provider instance type",
      [=](const Args&, const Given& given, UpdateProviderInstanceTypeRequest& r) {
        if (given("name")) r.set_name(*name);
        if (given("provider-name")) r.set_provider_name(*provider_name);
        if (given("provider-vcpus")) r.set_provider_vcpus(static_cast<int32_t>(*vcpus));
        if (given("provider-memory-mb")) {
          r.set_provider_memory_mb(static_cast<int32_t>(*memory));
        }
        if (given("provider-disk-gb")) r.set_provider_disk_gb(static_cast<int32_t>(*disk));
        if (given("provider-currency")) r.set_provider_currency(*currency);
        if (given("provider-hourly")) r.set_provider_hourly_price(*hourly);
        if (given("provider-monthly")) r.set_provider_monthly_price(*monthly);
        // The switch (set, not merely named: =false means "do not replace") or given ids
        // replace the join.
        if (*replace || given("provider-machine-image")) {
          // The request already holds the row's own image ids, so they are cleared before the
          // typed ones are added: a row with b and c, updated with --provider-machine-image a,
          // sends only a. The switch without ids sends an empty list. Typed ids turn replacement
          // on even beside --replace-provider-machine-images=false.
          r.set_replace_provider_machine_images(true);
          r.clear_provider_machine_image_ids();
          for (const auto& id : *images) r.add_provider_machine_image_ids(id);
        }
      });
  return cmd;
}

}  // namespace

// Only builds the command tree; the requests are made by the callbacks when a command runs. The
// inner blocks keep the flag variables of one command apart from the next, and the callbacks copy
// those pointers because the variables are gone by then.
std::unique_ptr<Command> adminInstanceTypeCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List all instance types (incl. disabled + mappings)");
  admin::listTable(
      app, *list, &Admin::ListInstanceTypesAdmin, noFields<ListInstanceTypesAdminRequest>,
      "ID\tFAMILY\tvCPU\tMEM(MB)\tDISK(GB)\tSTATE\tENABLED\tPROVIDERS\n",
      [](const ListInstanceTypesAdminResponse& r) -> const auto& { return r.instance_types(); },
      [](const AdminInstanceType& t) {
        // The eight cells must follow the order of the header above, with tabs between them and a
        // newline at the end.
        return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", t.id(), t.family(), t.vcpus(),
                           t.memory_mb(), t.disk_gb(), t.state(), t.enabled(), providersCell(t));
      });
  cmds.push_back(std::move(list));

  // ExactArgs(1) is what lets the builder read a[0] without checking the count.
  auto create = newCmd("create <id>", "Create an instance type", ExactArgs(1));
  {
    const TypeFlags t = typeFlags(*create);
    admin::saveRecord(app, *create, &Admin::CreateInstanceType, "created", [=](const Args& a) {
      CreateInstanceTypeRequest r;
      r.set_id(a[0]);
      setType(r, t);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update an instance type", ExactArgs(1));
  {
    // Read-then-write: a flag not given keeps the type's value, not the flag's default.
    const TypeFlags t = typeFlags(*update);
    // The way a new (draft) type becomes active, and later deprecated or disabled.
    auto* state = update->Flags().String("state", "", admin::kStateHelp);
    admin::updateRecord(
        app, *update, &Admin::UpdateInstanceType, &Admin::ListInstanceTypesAdmin,
        [](const ListInstanceTypesAdminResponse& r) -> const auto& { return r.instance_types(); },
        "instance type",
        [=](const Args&, const Given& given, UpdateInstanceTypeRequest& r) {
          // The id is not set here, because the request arrives filled from the record that was
          // found by it.
          overlayType(r, t, given);
          // Kept out of TypeFlags because create has no such flag. The empty default is never
          // sent, so an update without --state leaves the state alone.
          if (given("state")) r.set_state(*state);
        });
  }
  cmds.push_back(std::move(update));

  // Goes through onCall directly, since updateRecord would print "updated <id>".
  auto disable = newCmd("disable <id>", "Disable an instance type", ExactArgs(1));
  // Read-then-write like update, so prices, currency, regions, overrides and family go back
  // as they are. Prints nothing, or with --output json the updated record.
  onCall(app, *disable, &Admin::UpdateInstanceType,
         readThenWrite<UpdateInstanceTypeRequest>(
             *disable,
             findInList(
                 &Admin::ListInstanceTypesAdmin,
                 [](const ListInstanceTypesAdminResponse& r) -> const auto& {
                   return r.instance_types();
                 },
                 "instance type"),
             [](const Args&, const Given&, UpdateInstanceTypeRequest& r) {
               // Both fields change together, whereas update --enabled=false clears only the
               // enabled field and leaves the state as it was.
               r.set_enabled(false);
               r.set_state("disabled");
             }),
         [](const AdminInstanceType&) {});
  cmds.push_back(std::move(disable));

  auto del = newCmd("delete <id>", "Delete an instance type", ExactArgs(1));
  // Unlike update and disable, this reads no list first, so an unknown id is left to the server to
  // answer.
  admin::deleteById(app, *del, &Admin::DeleteInstanceType);
  askFirst(app, *del, "Delete instance type");
  cmds.push_back(std::move(del));

  auto provider_add = newCmd("provider-add <id>", "Add/update a provider mapping", ExactArgs(1));
  {
    auto& f = provider_add->Flags();
    auto* provider = f.String("provider", "", "provider name (required)");
    auto* native_id = f.String("native-id", "", "provider-native type id");
    auto* price = f.Float64("price", 0, "hourly price");
    auto* available = f.Bool("available", true, "available");
    // Only the provider is enforced. Without --native-id an empty one is sent, and the
    // confirmation ends at the slash, as in "mapped t1 -> p1/".
    provider_add->MarkFlagRequired("provider");
    // The confirmation names what was typed, not what the server returned.
    provider_add->run = [=, &app](Command& self, const Args& a) {
      const Output& format = app.format();
      // The client is obtained before the request is built, the order the admin commands share.
      ClientCall c = app.client();
      SetInstanceTypeProvidersRequest r;
      r.set_id(a[0]);
      // The request names just this one mapping and sends every field of it. Nothing is read
      // first, so leaving out --price sends 0 and leaving out --available sends true, whatever the
      // mapping held before.
      auto* m = r.add_providers();
      m->set_provider(*provider);
      m->set_native_id(*native_id);
      m->set_hourly_price(*price);
      m->set_available(*available);
      // Must follow the last setter and precede the call, so that the check sees the request
      // exactly as it is sent.
      checkText(self, a, r);
      const auto answer = c.call(&Admin::SetInstanceTypeProviders, r);
      // The JSON form shows the server's answer, while the text form is made from the typed
      // values.
      format.print(
          app.out, [&](Fields fields) { return jsonDocument(answer, fields); },
          [&] { app.out << fmt::format("mapped {} -> {}/{}\n", a[0], *provider, *native_id); });
    };
  }
  cmds.push_back(std::move(provider_add));

  std::vector<std::unique_ptr<Command>> provider_cmds;
  auto plist = newCmd("list", "List provider instance types");
  {
    admin::listTable(
        app, *plist, &Admin::ListProviderInstanceTypes,
        admin::providerFilter<ListProviderInstanceTypesRequest>(*plist),
        "ID\tPROVIDER\tNATIVE\tSTATE\tORBELIN\tAVAILABLE\n",
        [](const ListProviderInstanceTypesResponse& r) -> const auto& {
          return r.provider_instance_types();
        },
        [](const ProviderInstanceType& p) {
          return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", p.id(), p.provider(), p.native_id(),
                             p.state(), p.orbelin_instance_type_id(), p.available());
        });
  }
  provider_cmds.push_back(std::move(plist));

  // Takes no id argument: the id in "created <id>" is the one the server returns.
  auto pcreate = newCmd("create", "Create a provider instance type");
  {
    auto& f = pcreate->Flags();
    auto* provider = f.String("provider", "", "provider name");
    auto* native_id = f.String("native-id", "", "native type id");
    auto* name = f.String("name", "", "display name");
    auto* vcpus = f.Int64("vcpus", 1, "vCPUs");
    auto* memory = f.Int64("memory-mb", 2048, "memory MB");
    auto* disk = f.Int64("disk-gb", 20, "disk GB");
    auto* hourly = f.Float64("hourly", 0, "hourly price");
    auto* monthly = f.Float64("monthly", 0, "monthly price");
    // Unlike the region commands, the default "draft" is sent here.
    auto* state = f.String("state", "draft", "ignored on create; the server stores draft");
    auto* available = f.Bool("available", true, "available");
    auto* orbelin_id = f.String("orbelin-id", "", "mapped orbelin type id");
    admin::saveRecord(app, *pcreate, &Admin::CreateProviderInstanceType, "created",
                      [=](const Args&) {
                        // Checked in the request builder rather than with MarkFlagRequired, so an
                        // explicitly empty value such as --provider "" is refused too. Giving only
                        // one of the two yields the same message, which names both.
                        if (provider->empty() || native_id->empty()) {
                          throw orbelin::Error(admin::kProvidersRequired);
                        }
                        CreateProviderInstanceTypeRequest r;
                        r.set_provider(*provider);
                        r.set_native_id(*native_id);
                        r.set_name(*name);
                        r.set_vcpus(static_cast<int32_t>(*vcpus));
                        r.set_memory_mb(static_cast<int32_t>(*memory));
                        r.set_disk_gb(static_cast<int32_t>(*disk));
                        r.set_hourly_price(*hourly);
                        r.set_monthly_price(*monthly);
                        r.set_state(*state);
                        r.set_available(*available);
                        r.set_orbelin_instance_type_id(*orbelin_id);
                        return r;
                      });
  }
  provider_cmds.push_back(std::move(pcreate));
  provider_cmds.push_back(providerTypeUpdate(app));
  auto pdelete = newCmd("delete <id>", "Delete a provider instance type", ExactArgs(1));
  admin::deleteById(app, *pdelete, &Admin::DeleteProviderInstanceType);
  askFirst(app, *pdelete, "Delete provider instance type");
  provider_cmds.push_back(std::move(pdelete));
  cmds.push_back(
      newGroup("provider", "Provider-level instance types", {}, std::move(provider_cmds)));

  auto sync = newCmd("sync <provider>", "Sync instance types from a provider", ExactArgs(1));
  {
    auto* apply = sync->Flags().Bool("apply", false, admin::kApplyHelp);
    onCall(
        app, *sync, &Admin::SyncProviderInstanceTypes,
        [=](const Args& a) {
          SyncProviderInstanceTypesRequest r;
          r.set_provider(a[0]);
          // The flag only asks for the rows to be applied; the "applied=" line printed afterwards
          // comes from the answer.
          r.set_apply(*apply);
          return r;
        },
        admin::syncPreview<SyncProviderInstanceTypesResponse>(
            app, "MODIFICATION\tINSTANCE\tPROPERTY\tVALUE\tROW_ID\n", [](const SyncDiffRow& d) {
              // The last cell is the row id that sync-apply takes in --row-id.
              return fmt::format("{}\t{}\t{}\t{}\t{}\n", d.modification(), d.instance_name(),
                                 d.property_name(), d.property_value(), d.row_id());
            }));
  }
  cmds.push_back(std::move(sync));

  auto sync_apply = newCmd("sync-apply <provider>", "Apply selected sync diff rows", ExactArgs(1));
  {
    auto* rows = sync_apply->Flags().StringArray("row-id", {}, admin::kRowIDHelp);
    onCall(
        app, *sync_apply, &Admin::ApplyProviderInstanceTypeSync,
        [=](const Args& a) {
          ApplyProviderInstanceTypeSyncRequest r;
          r.set_provider(a[0]);
          // Without --row-id the list goes out empty; there is no check for that here.
          for (const auto& id : *rows) r.add_row_ids(id);
          return r;
        },
        [&app](const ApplyProviderInstanceTypeSyncResponse& r) {
          // Counts the entries in the answer, not the ids sent: three ids of which the server
          // lists two print "applied 2 row(s)".
          app.out << fmt::format("applied {} row(s)\n", r.applied_size());
        });
  }
  cmds.push_back(std::move(sync_apply));

  return newGroup("instance-type", "Manage the instance-type catalog", {"instance-types", "it"},
                  std::move(cmds));
}

// Offers the same update as "instance-type provider update" under a top-level name, built afresh
// by the shared builder; list, create and delete exist only in the other group.
std::unique_ptr<Command> adminProviderInstanceTypeCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  cmds.push_back(providerTypeUpdate(app));
  return newGroup("provider-instance-type", "Provider-level instance types", {}, std::move(cmds));
}

}  // namespace cmd
