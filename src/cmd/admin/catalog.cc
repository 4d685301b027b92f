// admin family, machine-image and provider-machine-image: the smaller catalogs.
#include "cmd/admin/admin.h"

namespace cmd {

using namespace orbelin::v1;

namespace {

// Help text only: neither string restricts the value, and the closures below forward --state as
// typed. The family and machine-image helpers take one of the two as an argument, which is the
// sole difference in what they register for create and for update.
constexpr const char* kUpdateStateHelp = "draft, active, deprecated, or disabled";
constexpr const char* kCreateStateHelp = "ignored on create; the server stores draft";

}  // namespace

// Assembles the family subcommands and hands them over as one group. Building and running are
// separate: this function registers flags and closures, and the flag pointers are dereferenced
// inside the closures, once the flags hold what was typed.
std::unique_ptr<Command> adminFamilyCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List orbelin families");
  // The heading and the row formatter are separate strings, so a new column means changing both,
  // in the same place. The accessor returns const auto& so that the repeated field is read inside
  // the response and not copied.
  admin::listTable(
      app, *list, &Admin::ListFamilies, noFields<ListFamiliesRequest>,
      "ID\tNAME\tSTATE\tDESCRIPTION\n",
      [](const ListFamiliesResponse& r) -> const auto& { return r.families(); },
      [](const OrbelinFamily& f) {
        return fmt::format("{}\t{}\t{}\t{}\n", f.id(), f.name(), f.state(), f.description());
      });
  // Set up a command fully before this move: afterwards list is null, and dereferencing it to add
  // a flag or closure would be undefined behaviour.
  cmds.push_back(std::move(list));

  // The three texts create and update share; only the state's help differs.
  struct FamilyFlags {
    // Three pointers of one type, filled by position in family_flags. Reordering one side alone
    // would still compile and silently swap, say, name and description.
    std::string *name, *description, *state;
  };
  const auto family_flags = [](Command& cmd, const char* state_help) {
    auto& f = cmd.Flags();
    return FamilyFlags{f.String("name", "", "display name"),
                       f.String("description", "", "description"),
                       f.String("state", "", state_help)};
  };

  auto create = newCmd("create <id>", "Create a orbelin family", ExactArgs(1));
  {
    const FamilyFlags t = family_flags(*create, kCreateStateHelp);
    // [=] copies the struct of pointers, not the texts, so t may go out of scope with this block
    // while the closure still sees the parsed values. The flag storage itself has to live as long
    // as the command can run.
    admin::saveRecord(app, *create, &Admin::CreateFamily, "created", [=](const Args& a) {
      CreateFamilyRequest r;
      // Read without a check; it relies on the ExactArgs(1) above.
      r.set_id(a[0]);
      r.set_name(*t.name);
      r.set_description(*t.description);
      r.set_state(*t.state);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update a orbelin family", ExactArgs(1));
  {
    const FamilyFlags t = family_flags(*update, kUpdateStateHelp);
    // Read-then-write: a flag not given keeps the family's value.
    admin::updateRecord(
        app, *update, &Admin::UpdateFamily, &Admin::ListFamilies,
        [](const ListFamiliesResponse& r) -> const auto& { return r.families(); }, "family",
        [=](const Args&, const Given& given, UpdateFamilyRequest& r) {
          // given separates a flag left out from one given as empty: --description "" writes an
          // empty description, whereas leaving it out keeps the text already in r. Testing the
          // text for emptiness would make it impossible to clear a field.
          if (given("name")) r.set_name(*t.name);
          if (given("description")) r.set_description(*t.description);
          if (given("state")) r.set_state(*t.state);
        });
  }
  cmds.push_back(std::move(update));

  auto del = newCmd("delete <id>", "Delete a orbelin family", ExactArgs(1));
  admin::deleteById(app, *del, &Admin::DeleteFamily);
  askFirst(app, *del, "Delete family");
  cmds.push_back(std::move(del));

  return newGroup("family", "Manage orbelin instance-type families", {"families"}, std::move(cmds));
}

std::unique_ptr<Command> adminMachineImageCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List orbelin machine images");
  admin::listTable(
      app, *list, &Admin::ListMachineImagesAdmin, noFields<ListMachineImagesAdminRequest>,
      "ID\tNAME\tOS\tVERSION\tSTATE\n",
      [](const ListMachineImagesAdminResponse& r) -> const auto& { return r.machine_images(); },
      [](const OrbelinMachineImage& m) {
        return fmt::format("{}\t{}\t{}\t{}\t{}\n", m.id(), m.name(), m.os(), m.version(),
                           m.state());
      });
  cmds.push_back(std::move(list));

  struct ImageFlags {
    std::string *name, *description, *os, *version, *state;
    // A list because the flag repeats. Left out, it is an empty vector, which matters to update,
    // where the switch turns an empty list into an emptied join.
    std::vector<std::string>* images;
  };
  const auto image_flags = [](Command& cmd, const char* state_help) {
    auto& f = cmd.Flags();
    return ImageFlags{f.String("name", "", "display name"),
                      f.String("description", "", "description"),
                      f.String("os", "", "operating system"),
                      f.String("version", "", "image version"),
                      f.String("state", "", state_help),
                      f.StringArray("provider-machine-image", {},
                                    "provider machine image id to attach (repeatable)")};
  };
  // Fits create, where r starts blank. On update it would write empty strings over the fields
  // whose flags were left out and append the ids to those r already holds, so update sets its
  // fields one by one.
  const auto set_image = [](auto& r, const ImageFlags& m) {
    r.set_name(*m.name);
    r.set_description(*m.description);
    r.set_os(*m.os);
    r.set_version(*m.version);
    r.set_state(*m.state);  // empty unless given
    for (const auto& id : *m.images) r.add_provider_machine_image_ids(id);
  };

  auto create = newCmd("create <id>", "Create a orbelin machine image", ExactArgs(1));
  {
    const ImageFlags m = image_flags(*create, kCreateStateHelp);
    admin::saveRecord(app, *create, &Admin::CreateMachineImage, "created", [=](const Args& a) {
      CreateMachineImageRequest r;
      r.set_id(a[0]);
      set_image(r, m);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update a orbelin machine image", ExactArgs(1));
  {
    const ImageFlags m = image_flags(*update, kUpdateStateHelp);
    // Registered on update alone: an image being created has no join to replace.
    auto* replace = update->Flags().Bool(
        "replace-provider-machine-images", false,
        "replace the provider machine image join, including with an empty list");
    // Read-then-write: a flag not given keeps the image's value. Ids alone are attached; only
    // the switch replaces the join.
    admin::updateRecord(
        app, *update, &Admin::UpdateMachineImage, &Admin::ListMachineImagesAdmin,
        [](const ListMachineImagesAdminResponse& r) -> const auto& { return r.machine_images(); },
        "machine image",
        [=](const Args&, const Given& given, UpdateMachineImageRequest& r) {
          if (given("name")) r.set_name(*m.name);
          if (given("description")) r.set_description(*m.description);
          if (given("os")) r.set_os(*m.os);
          if (given("version")) r.set_version(*m.version);
          if (given("state")) r.set_state(*m.state);
          // Three cases, for an r that holds ids a and b. With --provider-machine-image c alone, r
          // gets just c and the switch is false, so c is attached. With the switch alone, *images
          // is empty, so r gets no ids and the join is emptied. With neither, the block is skipped
          // and r keeps its ids.
          if (given("provider-machine-image") || *replace) {
            // The add call appends, so without this clear the ids r already holds would go back
            // along with the typed ones.
            r.clear_provider_machine_image_ids();
            for (const auto& id : *m.images) r.add_provider_machine_image_ids(id);
          }
          // Set outside the block so that the request states false as well; this field is what
          // tells attaching from replacing.
          r.set_replace_provider_machine_images(*replace);
        });
  }
  cmds.push_back(std::move(update));

  auto del = newCmd("delete <id>", "Delete a orbelin machine image", ExactArgs(1));
  admin::deleteById(app, *del, &Admin::DeleteMachineImage);
  askFirst(app, *del, "Delete machine image");
  cmds.push_back(std::move(del));

  return newGroup("machine-image", "Manage the machine image catalog", {"machine-images"},
                  std::move(cmds));
}

std::unique_ptr<Command> adminProviderMachineImageCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List provider machine images");
  {
    admin::listTable(
        app, *list, &Admin::ListProviderMachineImages,
        admin::providerFilter<ListProviderMachineImagesRequest>(*list),
        "ID\tPROVIDER\tNATIVE\tNAME\tOS\tVERSION\tSTATE\tORBELIN\n",
        [](const ListProviderMachineImagesResponse& r) -> const auto& {
          return r.provider_machine_images();
        },
        [](const ProviderMachineImage& p) {
          // The last column is the link to an orbelin machine image; update changes it with
          // --orbelin-machine-image and drops it with --clear-orbelin-machine-image.
          return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.id(), p.provider(),
                             p.native_id(), p.name(), p.os(), p.version(), p.state(),
                             p.orbelin_machine_image_id());
        });
  }
  cmds.push_back(std::move(list));

  // The catalog-side and provider-reported texts create and update share.
  struct Texts {
    std::string *name, *provider_name, *os, *provider_os, *version, *provider_version, *orbelin;
  };
  // Registers what both commands accept. create adds --provider and --native-id, update adds
  // --state and the clear switch. So update offers no way to change the provider or native id of a
  // row, and create takes no state.
  const auto texts = [](Command& cmd) {
    auto& f = cmd.Flags();
    return Texts{f.String("name", "", "catalog name"),
                 f.String("provider-name", "", "name reported by the provider"),
                 f.String("os", "", "catalog OS"),
                 f.String("provider-os", "", "OS reported by the provider"),
                 f.String("version", "", "catalog version"),
                 f.String("provider-version", "", "version reported by the provider"),
                 f.String("orbelin-machine-image", "", "orbelin machine image id")};
  };
  // Writes all seven texts, given or not, so a create without --os sends an empty OS. In update
  // this would blank the values that are meant to be kept.
  const auto set_texts = [](auto& r, const Texts& t) {
    r.set_name(*t.name);
    r.set_provider_name(*t.provider_name);
    r.set_os(*t.os);
    r.set_provider_os(*t.provider_os);
    r.set_version(*t.version);
    r.set_provider_version(*t.provider_version);
    r.set_orbelin_machine_image_id(*t.orbelin);
  };

  auto create = newCmd("create", "Create a provider machine image");
  {
    auto* provider = create->Flags().String("provider", "", "provider name");
    auto* native_id = create->Flags().String("native-id", "", "native image id");
    const Texts t = texts(*create);
    admin::saveRecord(app, *create, &Admin::CreateProviderMachineImage, "created",
                      [=](const Args&) {
                        // Testing the value catches --provider "" as well as a flag left out,
                        // since both read as empty. The throw comes while the request is being
                        // built, so nothing is sent.
                        if (provider->empty() || native_id->empty()) {
                          throw orbelin::Error(admin::kProvidersRequired);
                        }
                        CreateProviderMachineImageRequest r;
                        r.set_provider(*provider);
                        r.set_native_id(*native_id);
                        set_texts(r, t);
                        return r;
                      });
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update a provider machine image", ExactArgs(1));
  {
    const Texts t = texts(*update);
    auto* state = update->Flags().String("state", "", "draft | active | deprecated | disabled");
    auto* clear = update->Flags().Bool("clear-orbelin-machine-image", false,
                                       "detach the orbelin machine image");
    // Read-then-write: a flag not given keeps the row's value.
    admin::updateRecord(
        app, *update, &Admin::UpdateProviderMachineImage, &Admin::ListProviderMachineImages,
        [](const ListProviderMachineImagesResponse& r) -> const auto& {
          return r.provider_machine_images();
        },
        "provider machine image",
        [=](const Args&, const Given& given, UpdateProviderMachineImageRequest& r) {
          if (given("name")) r.set_name(*t.name);
          if (given("provider-name")) r.set_provider_name(*t.provider_name);
          if (given("os")) r.set_os(*t.os);
          if (given("provider-os")) r.set_provider_os(*t.provider_os);
          if (given("version")) r.set_version(*t.version);
          if (given("provider-version")) r.set_provider_version(*t.provider_version);
          if (given("orbelin-machine-image")) r.set_orbelin_machine_image_id(*t.orbelin);
          if (given("state")) r.set_state(*state);
          // Not a property of the row but an instruction for this one update, so it is written
          // without a given test and is false when the switch is left out.
          r.set_clear_orbelin_machine_image(*clear);
        });
  }
  cmds.push_back(std::move(update));

  auto del = newCmd("delete <id>", "Delete a provider machine image", ExactArgs(1));
  admin::deleteById(app, *del, &Admin::DeleteProviderMachineImage);
  askFirst(app, *del, "Delete provider machine image");
  cmds.push_back(std::move(del));

  // The provider comes from a flag here, checked after the client was obtained.
  auto sync = newCmd("sync", "Preview provider machine image sync");
  {
    auto* provider = sync->Flags().String("provider", "", "provider name");
    // Sync and apply are two steps: the ROW column prints row_id, and those ids are what apply
    // takes in its repeatable --row. OLD and NEW show the change a row stands for, so it can be
    // judged before it is picked.
    admin::listTable(
        app, *sync, &Admin::SyncProviderMachineImages,
        [=](const Args&) {
          if (provider->empty()) throw orbelin::Error("--provider is required");
          SyncProviderMachineImagesRequest r;
          r.set_provider(*provider);  // a preview: never applies
          return r;
        },
        "ROW\tPROPERTY\tOLD\tNEW\n",
        [](const SyncProviderMachineImagesResponse& r) -> const auto& { return r.rows(); },
        [](const SyncDiffRow& d) {
          return fmt::format("{}\t{}\t{}\t{}\n", d.row_id(), d.property_name(),
                             d.property_old_value(), d.property_value());
        });
  }
  cmds.push_back(std::move(sync));

  auto apply = newCmd("apply", "Apply selected provider machine image sync rows");
  {
    auto* provider = apply->Flags().String("provider", "", "provider name");
    auto* rows = apply->Flags().StringArray("row", {}, admin::kRowIDHelp);
    onCall(
        app, *apply, &Admin::ApplyProviderMachineImageSync,
        [=](const Args&) {
          if (provider->empty()) throw orbelin::Error("--provider is required");
          ApplyProviderMachineImageSyncRequest r;
          r.set_provider(*provider);
          for (const auto& id : *rows) r.add_row_ids(id);
          return r;
        },
        [&app](const ApplyProviderMachineImageSyncResponse& r) {
          // Counts the applied entries in the answer, not the ids asked for: with three --row
          // flags and two entries back it prints "applied 2". app is captured by reference and so
          // must outlive the command.
          app.out << fmt::format("applied {}\n", r.applied_size());
        });
  }
  cmds.push_back(std::move(apply));

  return newGroup("provider-machine-image", "Manage provider machine images",
                  {"provider-machine-images"}, std::move(cmds));
}

}  // namespace cmd
