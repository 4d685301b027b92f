// Operator commands: per subgroup, the request each command line sends (with presence) and
// the exact output, plus the admin conventions (run order, repeatable versus list flags).
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace {

// How to read the rows in these tables: .reply is what the server answers to .method, in protobuf
// text form, and .sent is the request in the same form. A plain field at its zero value is not
// printed there, so a field missing from .sent was either left out or zero. Updates also have
// .read, the list call made first and its answer, from which the request is filled. In .out,
// columns are as wide as their longest cell plus two spaces, and the padding before an empty last
// cell is part of the expected text: draft is followed by three spaces because active is the
// widest state.
TEST(AdminRegion, RequestsAndOutput) {
  // Region mappings follow three rules. With no flag the listed ids go back without
  // update_provider_regions; with --provider-region the new ids replace them and the switch is
  // true; with --clear-provider-regions the list is empty even if an id is also given. The id is
  // matched by case, so the listed R is passed over for r. A sync is a dry run unless --apply is
  // given, and sync-apply counts the applied entries in the reply, so two empty ones print 2. The
  // last argument is the service that the method names belong to.
  support::RunCallTable(
      {
          {.argv = {"admin", "regions", "list", "extra"},
           .method = "ListRegionsAdmin",
           .reply =
               R"(regions { id: "eu" name: "Europe" country: "DE" state: "active" mapped_providers: "p1" mapped_providers: "p2" }
          regions { id: "us" state: "draft" })",
           .sent = "",
           .out = "ID  NAME    COUNTRY  STATE   PROVIDERS\n"
                  "eu  Europe  DE       active  p1 p2\n"
                  "us                   draft   \n"},
          // Repeatable: a comma stays part of the value; --state is sent only when given.
          {.argv = {"admin", "region", "create", "r", "--provider-region", "a,b", "--name", "n"},
           .method = "CreateRegion",
           .reply = R"(id: "r")",
           .sent = "id: \"r\" name: \"n\" provider_region_ids: \"a,b\"",
           .out = "created r\n"},
          {.argv = {"admin", "region", "create", "r", "--state", "active"},
           .method = "CreateRegion",
           .reply = R"(id: "r")",
           .sent = "id: \"r\" state: \"active\"",
           .out = "created r\n"},
          // Updates are read-then-write: what is not given keeps the listed record's value.
          {.argv = {"admin", "region", "update", "r", "--state", "active"},
           .method = "UpdateRegion",
           .reply = R"(id: "r")",
           .sent =
               "id: \"r\" name: \"Europe\" country: \"DE\" state: \"active\" description: \"d\" "
               "provider_region_ids: \"x\"",
           .out = "updated r\n",
           .read =
               {"ListRegionsAdmin",
                R"(regions { id: "R" } regions { id: "r" name: "Europe" country: "DE" state: "draft" description: "d" provider_region_ids: "x" })"}},
          {.argv = {"admin", "region", "update", "r", "--provider-region", "a", "--provider-region",
                    "b"},
           .method = "UpdateRegion",
           .reply = R"(id: "r")",
           .sent = "id: \"r\" provider_region_ids: \"a\" provider_region_ids: \"b\" "
                   "update_provider_regions: true",
           .out = "updated r\n",
           .read = {"ListRegionsAdmin", R"(regions { id: "r" })"}},
          {.argv = {"admin", "region", "update", "r", "--clear-provider-regions",
                    "--provider-region", "a"},
           .method = "UpdateRegion",
           .reply = R"(id: "r")",
           .sent = "id: \"r\" update_provider_regions: true",
           .out = "updated r\n",
           .read = {"ListRegionsAdmin", R"(regions { id: "r" provider_region_ids: "x" })"}},
          {.argv = {"admin", "region", "delete", "r"},
           .method = "DeleteRegion",
           .reply = "",
           .sent = "id: \"r\"",
           .out = "deleted r\n"},
          {.argv = {"admin", "region", "provider", "list", "--provider", "p", "--state", "s"},
           .method = "ListProviderRegions",
           .reply =
               R"(provider_regions { id: "pr" provider: "p" native_id: "fra" provider_name: "Frankfurt" name: "fra1" state: "active" orbelin_region_ids: "r1" orbelin_region_ids: "r2" })",
           .sent = "provider: \"p\" state: \"s\"",
           .out = "ID  PROVIDER  NATIVE  PROVIDER_NAME  CATALOG  STATE   ORBELIN\n"
                  "pr  p         fra     Frankfurt      fra1     active  r1,r2\n"},
          // List flag: split at commas, collected over uses.
          {.argv = {"admin", "region", "provider", "create", "--provider", "p", "--native-id", "n",
                    "--orbelin-region", "a,b", "--orbelin-region", "c"},
           .method = "CreateProviderRegion",
           .reply = R"(id: "pr")",
           .sent = "provider: \"p\" native_id: \"n\" orbelin_region_ids: \"a\" orbelin_region_ids: "
                   "\"b\" "
                   "orbelin_region_ids: \"c\"",
           .out = "created pr\n"},
          {.argv = {"admin", "region", "provider", "update", "x", "--orbelin-region", "a,b",
                    "--orbelin-region", "c", "--country", "DE"},
           .method = "UpdateProviderRegion",
           .reply = R"(id: "x")",
           .sent = "id: \"x\" country: \"DE\" orbelin_region_ids: \"a\" orbelin_region_ids: \"b\" "
                   "orbelin_region_ids: \"c\"",
           .out = "updated x\n",
           .read = {"ListProviderRegions",
                    R"(provider_regions { id: "x" country: "FR" orbelin_region_ids: "z" })"}},
          // Without --orbelin-region the row keeps its mapping and its availability.
          {.argv = {"admin", "region", "provider", "update", "x", "--name", "fra1"},
           .method = "UpdateProviderRegion",
           .reply = R"(id: "x")",
           .sent = "id: \"x\" name: \"fra1\" available: true orbelin_region_ids: \"z\"",
           .out = "updated x\n",
           .read =
               {"ListProviderRegions",
                R"(provider_regions { id: "x" name: "f" available: true orbelin_region_ids: "z" })"}},
          {.argv = {"admin", "region", "sync", "p"},
           .method = "SyncProviderRegions",
           .reply = "",
           .sent = "provider: \"p\"",
           .out = "MODIFICATION  INSTANCE  PROPERTY  OLD  VALUE  ROW_ID\napplied=false\n"},
          {.argv = {"admin", "region", "sync", "p", "--apply"},
           .method = "SyncProviderRegions",
           .reply =
               R"(rows { modification: "update" instance_name: "eu" property_name: "name" property_old_value: "E" property_value: "Europe" row_id: "1" } applied: true)",
           .sent = "provider: \"p\" apply: true",
           .out = "MODIFICATION  INSTANCE  PROPERTY  OLD  VALUE   ROW_ID\n"
                  "update        eu        name      E    Europe  1\n"
                  "applied=true\n"},
          {.argv = {"admin", "region", "sync-apply", "p"},
           .method = "ApplyProviderRegionSync",
           .reply = "",
           .sent = "provider: \"p\"",
           .out = "applied 0 row(s)\n"},
          {.argv = {"admin", "region", "sync-apply", "p", "--row-id", "1", "--row-id", "2"},
           .method = "ApplyProviderRegionSync",
           .reply = R"(applied {} applied {})",
           .sent = "provider: \"p\" row_ids: \"1\" row_ids: \"2\"",
           .out = "applied 2 row(s)\n"},
      },
      "CatalogAdminService/");
}

// Covers the instance types offered to users and the provider rows they map to. The two treat
// --replace-provider-machine-images and lists in their own ways, so a change to the shared update
// path should be checked against both halves of the table. Several spellings reach the same
// commands: it, instance-type and instance-types, and also provider-instance-type for it provider.
TEST(AdminInstanceType, RequestsAndOutput) {
  // What a create sends when no flag is given. These values come from the client, not the server,
  // so changing a flag's default changes the request. Provider rows start with the same 1, 2048
  // and 20, and add state draft and available true.
  const std::string defaults =
      "vcpus: 1 memory_mb: 2048 disk_gb: 20 family: \"General purpose\" enabled: true";
  // The listed c1.small comes first and is bare, so an update that took the wrong record would
  // lose nearly every field. Note that source and providers are in this record but not in the
  // requests expected below: an update does not send them back.
  const std::pair<std::string, std::string> medium = {"ListInstanceTypesAdmin",
                                                      R"(instance_types { id: "c1.small" }
         instance_types { id: "c1.medium" name: "Medium" vcpus: 2 memory_mb: 4096 disk_gb: 40 family: "gp"
           description: "d" enabled: true state: "active" hourly_price: 0.1 source: "manual" region_ids: "eu"
           providers { provider: "p1" } })"};
  // A bare record, so that whatever the request holds besides the id must come from the flags.
  const std::pair<std::string, std::string> px = {"ListProviderInstanceTypes",
                                                  R"(provider_instance_types { id: "x" })"};
  // Some rows need a second look. --vcpus is parsed as 64 bits and sent as 32, so 4294967297,
  // which is 2^32 + 1, arrives as 1. --enabled=false shows only as the absence of enabled. In the
  // list, each provider is written with + or - for available and a space after it, hence the space
  // at the end of the row. provider-add prints the id from the command line, not the one in the
  // reply. Giving --provider-machine-image on a provider row turns on the replace switch by
  // itself, and --row-id keeps a,b as a single id.
  support::RunCallTable(
      {
          {.argv = {"admin", "it", "list"},
           .method = "ListInstanceTypesAdmin",
           .reply =
               R"(instance_types { id: "t1" family: "gp" vcpus: 2 memory_mb: 4096 disk_gb: 40 state: "active" enabled: true
            providers { provider: "p1" available: true } providers { provider: "p2" } }
          instance_types { id: "t2" })",
           .sent = "",
           .out = "ID  FAMILY  vCPU  MEM(MB)  DISK(GB)  STATE   ENABLED  PROVIDERS\n"
                  "t1  gp      2     4096     40        active  true     +p1 -p2 \n"
                  "t2          0     0        0                 false    \n"},
          {.argv = {"admin", "instance-type", "create", "t"},
           .method = "CreateInstanceType",
           .reply = R"(id: "t")",
           .sent = "id: \"t\" " + defaults,
           .out = "created t\n"},
          // Read-then-write: one flag given, every other field as the server had it; an explicit
          // false still applies.
          {.argv = {"admin", "instance-types", "update", "c1.medium", "--description", "two cores"},
           .method = "UpdateInstanceType",
           .reply = R"(id: "c1.medium")",
           .sent = "id: \"c1.medium\" name: \"Medium\" vcpus: 2 memory_mb: 4096 disk_gb: 40 "
                   "family: \"gp\" "
                   "description: \"two cores\" enabled: true hourly_price: 0.1 state: \"active\" "
                   "region_ids: \"eu\"",
           .out = "updated c1.medium\n",
           .read = medium},
          {.argv = {"admin", "it", "update", "c1.medium", "--enabled=false", "--vcpus",
                    "4294967297"},
           .method = "UpdateInstanceType",
           .reply = R"(id: "c1.medium")",
           .sent = "id: \"c1.medium\" name: \"Medium\" vcpus: 1 memory_mb: 4096 disk_gb: 40 "
                   "family: \"gp\" "
                   "description: \"d\" hourly_price: 0.1 state: \"active\" region_ids: \"eu\"",
           .out = "updated c1.medium\n",
           .read = medium},
          {.argv = {"admin", "it", "delete", "t"},
           .method = "DeleteInstanceType",
           .reply = "",
           .sent = "id: \"t\"",
           .out = "deleted t\n"},
          {.argv = {"admin", "it", "provider-add", "t", "--provider", "p1", "--native-id", "s1",
                    "--price", "0.05"},
           .method = "SetInstanceTypeProviders",
           .reply = R"(id: "other")",
           .sent = "id: \"t\" providers { provider: \"p1\" native_id: \"s1\" hourly_price: 0.05 "
                   "available: "
                   "true }",
           .out = "mapped t -> p1/s1\n"},
          {.argv = {"admin", "it", "provider", "list"},
           .method = "ListProviderInstanceTypes",
           .reply =
               R"(provider_instance_types { id: "x" provider: "p" native_id: "n" state: "active" orbelin_instance_type_id: "t" available: true })",
           .sent = "",
           .out = "ID  PROVIDER  NATIVE  STATE   ORBELIN  AVAILABLE\nx   p         n       active  "
                  "t      "
                  "  true\n"},
          {.argv = {"admin", "it", "provider", "create", "--provider", "p", "--native-id", "n",
                    "--hourly", "0.5"},
           .method = "CreateProviderInstanceType",
           .reply = R"(id: "x")",
           .sent = "provider: \"p\" native_id: \"n\" vcpus: 1 memory_mb: 2048 disk_gb: 20 "
                   "hourly_price: "
                   "0.5 "
                   "state: \"draft\" available: true",
           .out = "created x\n"},
          {.argv = {"admin", "it", "provider", "update", "x", "--provider-vcpus", "4"},
           .method = "UpdateProviderInstanceType",
           .reply = R"(id: "x")",
           .sent = "id: \"x\" name: \"n\" vcpus: 2 available: true provider_vcpus: 4 "
                   "provider_currency: "
                   "\"EUR\"",
           .out = "updated x\n",
           .read =
               {"ListProviderInstanceTypes",
                R"(provider_instance_types { id: "x" name: "n" vcpus: 2 available: true provider_vcpus: 2 provider_currency: "EUR" })"}},
          {.argv = {"admin", "provider-instance-type", "update", "x", "--provider-machine-image",
                    "i1", "--provider-machine-image", "i2"},
           .method = "UpdateProviderInstanceType",
           .reply = R"(id: "x")",
           .sent =
               "id: \"x\" provider_machine_image_ids: \"i1\" provider_machine_image_ids: \"i2\" "
               "replace_provider_machine_images: true",
           .out = "updated x\n",
           .read = px},
          // A switch given as false replaces nothing: the join stays as it is.
          {.argv = {"admin", "it", "provider", "update", "x",
                    "--replace-provider-machine-images=false"},
           .method = "UpdateProviderInstanceType",
           .reply = R"(id: "x")",
           .sent = "id: \"x\" provider_machine_image_ids: \"old\"",
           .out = "updated x\n",
           .read = {"ListProviderInstanceTypes",
                    R"(provider_instance_types { id: "x" provider_machine_image_ids: "old" })"}},
          {.argv = {"admin", "it", "sync", "p"},
           .method = "SyncProviderInstanceTypes",
           .reply =
               R"(rows { modification: "add" instance_name: "t9" property_name: "vcpus" property_value: "8" row_id: "r" })",
           .sent = "provider: \"p\"",
           .out = "MODIFICATION  INSTANCE  PROPERTY  VALUE  ROW_ID\nadd           t9        vcpus  "
                  "   8   "
                  "   r\n"
                  "applied=false\n"},
          {.argv = {"admin", "it", "sync-apply", "p", "--row-id", "a,b"},
           .method = "ApplyProviderInstanceTypeSync",
           .reply = R"(applied {})",
           .sent = "provider: \"p\" row_ids: \"a,b\"",
           .out = "applied 1 row(s)\n"},
      },
      "CatalogAdminService/");
}

// Disabling is an update in disguise: the command lists, finds the record by exact id, changes its
// state and sends the whole record back. If a field were not copied, the server would receive it
// as empty, so a new field in the record needs a place in this copy too.
TEST(Admin, DisableCopiesTheListedRecordOrFailsWithoutAnUpdate) {
  support::ApiFixture api;
  // The bare R stands before r to catch a match that ignores case: it would send a request without
  // name, country or mapping.
  api.Reply(
      "CatalogAdminService/ListRegionsAdmin",
      R"(regions { id: "R" } regions { id: "r" name: "n" country: "DE" description: "d" state: "active" provider_region_ids: "x" })");
  api.Reply("CatalogAdminService/UpdateRegion", R"(id: "r")");
  auto r = api.Run({"admin", "region", "disable", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Unlike update, a successful disable prints nothing.
  EXPECT_EQ(r.out, "");
  // The mapping is sent back but without update_provider_regions, the same as in an update that
  // does not touch it.
  EXPECT_EQ(api.Sent("CatalogAdminService/UpdateRegion"),
            "id: \"r\" name: \"n\" country: \"DE\" state: \"disabled\" description: \"d\" "
            "provider_region_ids: \"x\"");
  api.Verify();

  support::ApiFixture types;
  // The numbers 2, 3 and 4 differ on purpose of checking: two fields swapped in the copy would
  // show. The nested region_overrides entry has to survive as well.
  types.Reply(
      "CatalogAdminService/ListInstanceTypesAdmin",
      R"(instance_types { id: "t" name: "n" family: "f" description: "d" vcpus: 2 memory_mb: 3 disk_gb: 4 enabled: true hourly_price: 0.5 monthly_price: 300 currency: "EUR" region_ids: "fra" region_overrides { region_id: "fra" } family_id: "fam" })");
  types.Reply("CatalogAdminService/UpdateInstanceType", R"(id: "t")");
  // The record says enabled: true, but the expected request has no enabled field, which means
  // false. Disabling therefore switches that off along with setting the state.
  r = types.Run({"admin", "it", "disable", "t"});
  EXPECT_EQ(r.out, "");
  // Every field the record has goes back unchanged: nothing is zeroed by the disable.
  EXPECT_EQ(types.Sent("CatalogAdminService/UpdateInstanceType"),
            "id: \"t\" name: \"n\" vcpus: 2 memory_mb: 3 disk_gb: 4 family: \"f\" description: "
            "\"d\" hourly_price: 0.5 monthly_price: 300 currency: \"EUR\" state: \"disabled\" "
            "region_ids: \"fra\" region_overrides { region_id: \"fra\" } family_id: \"fam\"");
  // Same fixture, other case: T is not t, so the lookup fails even though the list call succeeds.
  r = types.Run({"admin", "it", "disable", "T"});
  EXPECT_EQ(r.err, "error: instance type T not found\n");
  // The one request is from the successful disable above; the failed run added none.
  EXPECT_EQ(types.Requests("CatalogAdminService/UpdateInstanceType").size(), 1u);

  // Only the list has a reply here, so the command has to stop once it finds that r is not in it.
  support::ApiFixture missing;
  missing.Reply("CatalogAdminService/ListRegionsAdmin", R"(regions { id: "R" })");
  r = missing.Run({"admin", "region", "disable", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: region r not found\n");
  missing.Verify();  // no UpdateRegion was made
}

// Checks which error the user sees when several things are wrong at once, and that bad input never
// costs a request. The order is argument count, required flags and flag values first, then getting
// a client, then the checks made inside the command itself.
TEST(Admin, RunOrderAndBadInput) {
  // The factory's error wins over the flag check.
  auto r = support::RunCli({"admin", "region", "provider", "create"}, []() -> cmd::ClientCall {
    // Stands for a user who is not signed in. The command line also lacks --provider and
    // --native-id, but that check runs inside the command, after the client was asked for, so this
    // error is the one shown.
    throw orbelin::Error("not signed in; run orbelin login");
  });
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");
  support::ApiFixture api;
  // With a working client the same check is reached and gives its own message. One of the two
  // flags is present, which is not enough.
  r = api.Run({"admin", "it", "provider", "create", "--provider", "p"});
  EXPECT_EQ(r.err, "error: --provider and --native-id are required\n");
  // A client was obtained, but no request went out through it.
  EXPECT_FALSE(api.Called());

  // These fail while the command line is being parsed. The strconv names are part of the text
  // users see, in the form Go uses for number errors, so they have to be kept letter for letter.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"admin", "region", "create", "r", "extra"}, "accepts 1 arg(s), received 2"},
      {{"admin", "it", "provider-add", "t"}, "required flag(s) \"provider\" not set"},
      {{"admin", "it", "create", "t", "--vcpus", "x"},
       "invalid argument \"x\" for \"--vcpus\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"admin", "it", "provider-add", "t", "--provider", "p", "--price", "cheap"},
       "invalid argument \"cheap\" for \"--price\" flag: strconv.ParseFloat: parsing \"cheap\": "
       "invalid syntax"},
  };
  for (const auto& [argv, message] : cases) {
    // A fresh fixture for each line, so that Called speaks of this command alone.
    support::ApiFixture none;
    auto res = none.Run(argv);
    // The argv is printed on failure, because the message by itself does not always tell which row
    // broke.
    EXPECT_EQ(res.err, "error: " + message + "\n") << testing::PrintToString(argv);
    EXPECT_FALSE(none.Called());
  }

  // A failed list prints no header.
  support::ApiFixture failing;
  // The failure comes from the server this time, after the command line was accepted and the
  // request was made.
  failing.Fail("CatalogAdminService/ListRegionsAdmin", grpc::StatusCode::PERMISSION_DENIED, "no");
  r = failing.Run({"admin", "region", "list"});
  // A failed list reports on standard output with a capital Error and the gRPC code by name,
  // whereas the failures above go to standard error with a small one. The comparison is of the
  // whole output, so a table header printed before the call returned would fail it.
  EXPECT_EQ(r.out, "Error: rpc error: code = PermissionDenied desc = no\n");
}

}  // namespace

namespace {

// Families and machine images follow the same read-then-write pattern as regions, but creates send
// only what was given: family create f1 sends just the id, with no default state. The provider
// side differs in its flags: sync and apply take --provider instead of an argument, rows are
// picked with --row, and the result reads applied 2 without row(s).
TEST(AdminCatalogs, RequestsAndOutput) {
  // Machine image ids are handled unlike region ids. With pm0 listed and pm1 given, only pm1 is
  // sent and the switch stays off, since the server is to add it. With the switch alone, the ids
  // are empty and pm0 is not sent, which detaches everything. With --clear-orbelin-machine-image,
  // the listed id m still goes out beside the clear flag, so the request holds both. The provider
  // of a listed image is not sent back in an update, although the list returns it. Values keep the
  // case they were typed in, as Linux does for --provider-os.
  support::RunCallTable(
      {
          {.argv = {"admin", "families", "list"},
           .method = "ListFamilies",
           .reply = R"(families { id: "gp" name: "General" state: "active" description: "d" })",
           .sent = "",
           .out = "ID  NAME     STATE   DESCRIPTION\ngp  General  active  d\n"},
          {.argv = {"admin", "family", "create", "f1"},
           .method = "CreateFamily",
           .reply = R"(id: "f1")",
           .sent = "id: \"f1\"",
           .out = "created f1\n"},
          {.argv = {"admin", "family", "update", "f1", "--state", "active"},
           .method = "UpdateFamily",
           .reply = R"(id: "f1")",
           .sent = "id: \"f1\" name: \"One\" description: \"d\" state: \"active\"",
           .out = "updated f1\n",
           .read = {"ListFamilies",
                    R"(families { id: "f1" name: "One" description: "d" state: "draft" })"}},
          {.argv = {"admin", "family", "delete", "f1"},
           .method = "DeleteFamily",
           .reply = "",
           .sent = "id: \"f1\"",
           .out = "deleted f1\n"},
          {.argv = {"admin", "machine-images", "list"},
           .method = "ListMachineImagesAdmin",
           .reply =
               R"(machine_images { id: "m" name: "Alpine" os: "linux" version: "3.20" state: "active" })",
           .sent = "",
           .out = "ID  NAME    OS     VERSION  STATE\nm   Alpine  linux  3.20     active\n"},
          {.argv = {"admin", "machine-image", "create", "m1", "--provider-machine-image", "a,b"},
           .method = "CreateMachineImage",
           .reply = R"(id: "m1")",
           .sent = "id: \"m1\" provider_machine_image_ids: \"a,b\"",
           .out = "created m1\n"},
          // Ids alone attach; the switch replaces, an empty list included.
          {.argv = {"admin", "machine-image", "update", "m1", "--provider-machine-image", "pm1"},
           .method = "UpdateMachineImage",
           .reply = R"(id: "m1")",
           .sent = "id: \"m1\" name: \"Alpine\" provider_machine_image_ids: \"pm1\"",
           .out = "updated m1\n",
           .read =
               {"ListMachineImagesAdmin",
                R"(machine_images { id: "m1" name: "Alpine" provider_machine_image_ids: "pm0" })"}},
          {.argv = {"admin", "machine-image", "update", "m1", "--replace-provider-machine-images"},
           .method = "UpdateMachineImage",
           .reply = R"(id: "m1")",
           .sent = "id: \"m1\" replace_provider_machine_images: true",
           .out = "updated m1\n",
           .read = {"ListMachineImagesAdmin",
                    R"(machine_images { id: "m1" provider_machine_image_ids: "pm0" })"}},
          {.argv = {"admin", "machine-image", "delete", "m1"},
           .method = "DeleteMachineImage",
           .reply = "",
           .sent = "id: \"m1\"",
           .out = "deleted m1\n"},
          {.argv = {"admin", "provider-machine-images", "list", "--provider", "p"},
           .method = "ListProviderMachineImages",
           .reply =
               R"(provider_machine_images { id: "x" provider: "p" native_id: "ami-1" name: "a" os: "linux" version: "1" state: "active" orbelin_machine_image_id: "m" })",
           .sent = "provider: \"p\"",
           .out = "ID  PROVIDER  NATIVE  NAME  OS     VERSION  STATE   ORBELIN\n"
                  "x   p         ami-1   a     linux  1        active  m\n"},
          {.argv = {"admin", "provider-machine-image", "create", "--provider", "p", "--native-id",
                    "n", "--provider-os", "Linux", "--orbelin-machine-image", "m"},
           .method = "CreateProviderMachineImage",
           .reply = R"(id: "x")",
           .sent =
               "provider: \"p\" native_id: \"n\" provider_os: \"Linux\" orbelin_machine_image_id: "
               "\"m\"",
           .out = "created x\n"},
          {.argv = {"admin", "provider-machine-image", "update", "x",
                    "--clear-orbelin-machine-image"},
           .method = "UpdateProviderMachineImage",
           .reply = R"(id: "x")",
           .sent = "id: \"x\" os: \"linux\" orbelin_machine_image_id: \"m\" "
                   "clear_orbelin_machine_image: "
                   "true",
           .out = "updated x\n",
           .read =
               {"ListProviderMachineImages",
                R"(provider_machine_images { id: "x" provider: "p" os: "linux" orbelin_machine_image_id: "m" })"}},
          {.argv = {"admin", "provider-machine-image", "delete", "x"},
           .method = "DeleteProviderMachineImage",
           .reply = "",
           .sent = "id: \"x\"",
           .out = "deleted x\n"},
          {.argv = {"admin", "provider-machine-image", "sync", "--provider", "p"},
           .method = "SyncProviderMachineImages",
           .reply = "",
           .sent = "provider: \"p\"",
           .out = "ROW  PROPERTY  OLD  NEW\n"},
          {.argv = {"admin", "provider-machine-image", "apply", "--provider", "p1", "--row", "r1",
                    "--row", "r2"},
           .method = "ApplyProviderMachineImageSync",
           .reply = R"(applied {} applied {})",
           .sent = "provider: \"p1\" row_ids: \"r1\" row_ids: \"r2\"",
           .out = "applied 2\n"},
      },
      "CatalogAdminService/");
}

// Manual actions are claimed, resolved or cancelled, and each of these prints the state from the
// server's reply, not one assumed by the client. The holder is added in brackets when the reply
// names one, as in ma1 -> claimed (me), and left out otherwise, as in x -> resolved.
TEST(AdminManualAction, RequestsAndOutput) {
  // In the list, an action nobody holds shows a dash. In get, held by, instructions and the params
  // appear only when they have a value, while the other labels are printed even when empty. The
  // value column follows the longest label: param.size has 10 letters, so values start after 12,
  // and instructions has 12, so they start after 14. In resolve, k=1 is followed by k=a=b, so k
  // ends up as a=b, and the params are sent sorted by key, not in the order given.
  support::RunCallTable(
      {
          {.argv = {"admin", "ma", "list"},
           .method = "ListManualActions",
           .reply =
               R"(actions { id: "ma1" provider: "p" resource_type: "instance" resource_id: "i-42" action: "resize" status: "open" reason: "no api" }
          actions { id: "ma2" claimed_by: "ops@x" })",
           .sent = "",
           .out = "ID   PROVIDER  RESOURCE       ACTION  STATUS  HELD BY  REASON\n"
                  "ma1  p         instance/i-42  resize  open    -        no api\n"
                  "ma2            /                              ops@x    \n"},
          {.argv = {"admin", "manual-actions", "get", "ma1"},
           .method = "GetManualAction",
           .reply =
               R"(id: "ma1" provider: "p" resource_type: "instance" resource_id: "i-42" action: "resize" status: "claimed" reason: "r" claimed_by: "me" params { key: "size" value: "L" })",
           .sent = "id: \"ma1\"",
           .out = "id          ma1\nprovider    p\nresource    instance/i-42\naction      resize\n"
                  "status      claimed\nreason      r\nheld by     me\nparam.size  L\n"},
          {.argv = {"admin", "ma", "get", "ma2"},
           .method = "GetManualAction",
           .reply = R"(id: "ma2" instructions: "do it")",
           .sent = "id: \"ma2\"",
           .out = "id            ma2\nprovider      \nresource      /\naction        \nstatus      "
                  "  \n"
                  "reason        \ninstructions  do it\n"},
          {.argv = {"admin", "ma", "claim", "ma1", "--notes", "on it"},
           .method = "ClaimManualAction",
           .reply = R"(id: "ma1" status: "claimed" claimed_by: "me")",
           .sent = "id: \"ma1\" notes: \"on it\"",
           .out = "ma1 -> claimed (me)\n"},
          {.argv = {"admin", "ma", "resolve", "x", "--param", "size=", "--param", "k=1", "--param",
                    "k=a=b", "--provider-id", "pid", "--notes", "n"},
           .method = "ResolveManualAction",
           .reply = R"(id: "x" status: "resolved")",
           .sent =
               "id: \"x\" provider_id: \"pid\" notes: \"n\" params { key: \"k\" value: \"a=b\" } "
               "params { key: \"size\" value: \"\" }",
           .out = "x -> resolved\n"},
          {.argv = {"admin", "ma", "resolve", "x"},
           .method = "ResolveManualAction",
           .reply = R"(id: "x" status: "resolved")",
           .sent = "id: \"x\"",
           .out = "x -> resolved\n"},
          {.argv = {"admin", "ma", "cancel", "x"},
           .method = "CancelManualAction",
           .reply = R"(id: "x" status: "cancelled")",
           .sent = "id: \"x\"",
           .out = "x -> cancelled\n"},
      },
      "CatalogAdminService/");
}

// Each entry is split at its first equals sign. The key must not be empty, but the value may be,
// and a later entry for the same key replaces an earlier one.
TEST(ParseKeyValues, Cases) {
  using Map = std::map<std::string, std::string>;
  // No --param at all is valid and gives an empty map, which is why a plain resolve sends only the
  // id.
  EXPECT_EQ(cmd::parseKeyValues({}), Map());
  // a=b=c first sets a to b=c, then a=2 replaces it, so the map holds a as 2 and e as an empty
  // string.
  EXPECT_EQ(cmd::parseKeyValues({"a=b=c", "e=", "a=2"}), (Map{{"a", "2"}, {"e", ""}}));
  EXPECT_EQ(support::ErrorOf([] {
              // One bad entry fails the whole call, even after a good one, so no partial map is
              // ever returned.
              cmd::parseKeyValues({"ok=1", "=v"});
            }),
            "--param \"=v\" is not key=value");
  // The entry is quoted with escapes, so a tab shows as \t in the message rather than breaking up
  // the line.
  EXPECT_EQ(support::ErrorOf([] { cmd::parseKeyValues({"no\tvalue"}); }),
            "--param \"no\\tvalue\" is not key=value");
  // Reported before any connection: even with nobody signed in.
  auto r = support::RunCli({"admin", "ma", "resolve", "x", "--param", "novalue"},
                           []() -> cmd::ClientCall { throw orbelin::Error("not signed in"); });
  // The factory would have thrown, so seeing this message means the params were parsed before a
  // client was asked for. This is the reverse of provider create, where signing in comes first.
  EXPECT_EQ(r.err, "error: --param \"novalue\" is not key=value\n");
}

// Migrations and drains only start an operation on the server and print its id; with --wait the
// command stays and follows that operation to its end. The replies registered on the first fixture
// build up as the test goes on.
TEST(AdminMigration, MigrateDrainAndList) {
  support::ApiFixture api;
  api.Reply("MigrationService/MigrateVolume", support::OpText("op-1"));
  auto r = api.Run({"admin", "migrate", "volume", "vol-9", "--to", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "migration op op-1 (volume vol-9 -> p2)\n");
  // The kind is not in the request. It chooses the method instead, here MigrateVolume.
  EXPECT_EQ(api.Sent("MigrationService/MigrateVolume"), "id: \"vol-9\" dest_provider: \"p2\"");

  api.Reply("MigrationService/MigrateImage", support::OpText("op-2"));
  // The first poll already says done, so the wait ends after one answer. With a reply that stayed
  // in a running state, the command below would keep waiting.
  api.Reply("OperationService/GetOperation",
            support::OpText("op-2", "OPERATION_STATE_DONE", "", "moved"));
  r = api.Run({"admin", "migrate", "image", "img-3", "--to", "p2", "--wait"});
  // The start line is printed before the wait begins, so the user has the operation id even if the
  // wait is cut short. The closing line repeats the id with the final state and message.
  EXPECT_EQ(r.out,
            "migration op op-2 (image img-3 -> p2)\nwaiting\n"
            "operation op-2 OPERATION_STATE_DONE: moved\n");

  api.Reply("MigrationService/DrainProvider", support::OpText("op-3"));
  // A drain, unlike a migration, may leave out --to. The destination is then printed as nothing
  // between the arrow and the comma.
  r = api.Run({"admin", "drain-provider", "p1"});
  EXPECT_EQ(r.out, "drain op op-3 (p1 -> , decommission=false)\n");
  r = api.Run({"admin", "drain-provider", "p1", "--to", "p2", "--decommission"});
  EXPECT_EQ(r.out, "drain op op-3 (p1 -> p2, decommission=true)\n");
  // Two drains have been sent by now, so back() picks the one with the flags.
  EXPECT_EQ(api.Requests("MigrationService/DrainProvider").back(),
            "provider: \"p1\" dest_provider: \"p2\" decommission: true");

  api.Reply(
      "MigrationService/ListMigrations",
      R"(migrations { id: "m1" kind: "volume" source_provider: "p1" dest_provider: "p2" state: "done" method: "copy" resource_id: "v" dest_resource_id: "v2" })");
  // The provider is a filter that is sent to the server; the rows are printed as they come back.
  r = api.Run({"admin", "migrations", "list", "--provider", "p1"});
  EXPECT_EQ(r.out,
            "ID  KIND    SRC  DEST  STATE  METHOD  RESOURCE  DEST_RESOURCE\n"
            "m1  volume  p1   p2    done   copy    v         v2\n");
  EXPECT_EQ(api.Sent("MigrationService/ListMigrations"), "provider: \"p1\"");
  // Checked here because the lines below use other clients, and this fixture gets no more
  // commands.
  api.Verify();

  // --to first, even signed out; the kind is matched exactly after the client was obtained.
  r = support::RunCli({"admin", "migrate", "volume", "vol-9"},
                      []() -> cmd::ClientCall { throw orbelin::Error("not signed in"); });
  // The factory throws here as well, so --to is checked before a client is needed.
  EXPECT_EQ(r.err, "error: --to <provider> is required\n");
  support::ApiFixture none;
  // The kind is compared by case, so Volume is refused although volume is valid. No method can be
  // chosen for it, and the message lists the four that are known.
  r = none.Run({"admin", "migrate", "Volume", "vol-9", "--to", "p2"});
  EXPECT_EQ(r.err, "error: unknown kind \"Volume\" (want instance|volume|image|snapshot)\n");
  // The argument count is checked before --to, which is missing here too.
  r = none.Run({"admin", "migrate", "volume"});
  EXPECT_EQ(r.err, "error: accepts 2 arg(s), received 1\n");
  // Reported in the command's own words, is required, not in the parser's form, required flag(s)
  // not set.
  r = none.Run({"admin", "provider-machine-image", "sync"});
  EXPECT_EQ(r.err, "error: --provider is required\n");
  // Covers all three runs on this fixture: none of them reached the server.
  EXPECT_FALSE(none.Called());
}

}  // namespace
