// Operator commands: per subgroup, the request each command line sends (with presence) and
// the exact output, plus the admin conventions (run order, repeatable versus list flags).
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace {

TEST(AdminRegion, RequestsAndOutput) {
  support::RunCallTable(
      {
          {{"admin", "regions", "list", "extra"},
           "ListRegionsAdmin",
           R"(regions { id: "eu" name: "Europe" country: "DE" state: "active" mapped_providers: "p1" mapped_providers: "p2" }
          regions { id: "us" state: "draft" })",
           "",
           "ID  NAME    COUNTRY  STATE   PROVIDERS\n"
           "eu  Europe  DE       active  p1 p2\n"
           "us                   draft   \n"},
          // Repeatable: a comma stays part of the value; --state is sent only when given.
          {{"admin", "region", "create", "r", "--provider-region", "a,b", "--name", "n"},
           "CreateRegion",
           R"(id: "r")",
           "id: \"r\" name: \"n\" provider_region_ids: \"a,b\"",
           "created r\n"},
          {{"admin", "region", "create", "r", "--state", "active"},
           "CreateRegion",
           R"(id: "r")",
           "id: \"r\" state: \"active\"",
           "created r\n"},
          // Updates are read-then-write: what is not given keeps the listed record's value.
          {{"admin", "region", "update", "r", "--state", "active"},
           "UpdateRegion",
           R"(id: "r")",
           "id: \"r\" name: \"Europe\" country: \"DE\" state: \"active\" description: \"d\" "
           "provider_region_ids: \"x\"",
           "updated r\n",
           {"ListRegionsAdmin",
            R"(regions { id: "R" } regions { id: "r" name: "Europe" country: "DE" state: "draft" description: "d" provider_region_ids: "x" })"}},
          {{"admin", "region", "update", "r", "--provider-region", "a", "--provider-region", "b"},
           "UpdateRegion",
           R"(id: "r")",
           "id: \"r\" provider_region_ids: \"a\" provider_region_ids: \"b\" "
           "update_provider_regions: true",
           "updated r\n",
           {"ListRegionsAdmin", R"(regions { id: "r" })"}},
          {{"admin", "region", "update", "r", "--clear-provider-regions", "--provider-region", "a"},
           "UpdateRegion",
           R"(id: "r")",
           "id: \"r\" update_provider_regions: true",
           "updated r\n",
           {"ListRegionsAdmin", R"(regions { id: "r" provider_region_ids: "x" })"}},
          {{"admin", "region", "delete", "r"}, "DeleteRegion", "", "id: \"r\"", "deleted r\n"},
          {{"admin", "region", "provider", "list", "--provider", "p", "--state", "s"},
           "ListProviderRegions",
           R"(provider_regions { id: "pr" provider: "p" native_id: "fra" provider_name: "Frankfurt" name: "fra1" state: "active" orbelin_region_ids: "r1" orbelin_region_ids: "r2" })",
           "provider: \"p\" state: \"s\"",
           "ID  PROVIDER  NATIVE  PROVIDER_NAME  CATALOG  STATE   ORBELIN\n"
           "pr  p         fra     Frankfurt      fra1     active  r1,r2\n"},
          // List flag: split at commas, collected over uses.
          {{"admin", "region", "provider", "create", "--provider", "p", "--native-id", "n",
            "--orbelin-region", "a,b", "--orbelin-region", "c"},
           "CreateProviderRegion",
           R"(id: "pr")",
           "provider: \"p\" native_id: \"n\" orbelin_region_ids: \"a\" orbelin_region_ids: \"b\" "
           "orbelin_region_ids: \"c\"",
           "created pr\n"},
          {{"admin", "region", "provider", "update", "x", "--orbelin-region", "a,b",
            "--orbelin-region", "c", "--country", "DE"},
           "UpdateProviderRegion",
           R"(id: "x")",
           "id: \"x\" country: \"DE\" orbelin_region_ids: \"a\" orbelin_region_ids: \"b\" "
           "orbelin_region_ids: \"c\"",
           "updated x\n",
           {"ListProviderRegions",
            R"(provider_regions { id: "x" country: "FR" orbelin_region_ids: "z" })"}},
          // Without --orbelin-region the row keeps its mapping and its availability.
          {{"admin", "region", "provider", "update", "x", "--name", "fra1"},
           "UpdateProviderRegion",
           R"(id: "x")",
           "id: \"x\" name: \"fra1\" available: true orbelin_region_ids: \"z\"",
           "updated x\n",
           {"ListProviderRegions",
            R"(provider_regions { id: "x" name: "f" available: true orbelin_region_ids: "z" })"}},
          {{"admin", "region", "sync", "p"},
           "SyncProviderRegions",
           "",
           "provider: \"p\"",
           "MODIFICATION  INSTANCE  PROPERTY  OLD  VALUE  ROW_ID\napplied=false\n"},
          {{"admin", "region", "sync", "p", "--apply"},
           "SyncProviderRegions",
           R"(rows { modification: "update" instance_name: "eu" property_name: "name" property_old_value: "E" property_value: "Europe" row_id: "1" } applied: true)",
           "provider: \"p\" apply: true",
           "MODIFICATION  INSTANCE  PROPERTY  OLD  VALUE   ROW_ID\n"
           "update        eu        name      E    Europe  1\n"
           "applied=true\n"},
          {{"admin", "region", "sync-apply", "p"},
           "ApplyProviderRegionSync",
           "",
           "provider: \"p\"",
           "applied 0 row(s)\n"},
          {{"admin", "region", "sync-apply", "p", "--row-id", "1", "--row-id", "2"},
           "ApplyProviderRegionSync",
           R"(applied {} applied {})",
           "provider: \"p\" row_ids: \"1\" row_ids: \"2\"",
           "applied 2 row(s)\n"},
      },
      "CatalogAdminService/");
}

TEST(AdminInstanceType, RequestsAndOutput) {
  const std::string defaults =
      "vcpus: 1 memory_mb: 2048 disk_gb: 20 family: \"General purpose\" enabled: true";
  const std::pair<std::string, std::string> medium = {"ListInstanceTypesAdmin",
                                                      R"(instance_types { id: "c1.small" }
         instance_types { id: "c1.medium" name: "Medium" vcpus: 2 memory_mb: 4096 disk_gb: 40 family: "gp"
           description: "d" enabled: true state: "active" hourly_price: 0.1 source: "manual" region_ids: "eu"
           providers { provider: "p1" } })"};
  const std::pair<std::string, std::string> px = {"ListProviderInstanceTypes",
                                                  R"(provider_instance_types { id: "x" })"};
  support::RunCallTable(
      {
          {{"admin", "it", "list"},
           "ListInstanceTypesAdmin",
           R"(instance_types { id: "t1" family: "gp" vcpus: 2 memory_mb: 4096 disk_gb: 40 state: "active" enabled: true
            providers { provider: "p1" available: true } providers { provider: "p2" } }
          instance_types { id: "t2" })",
           "",
           "ID  FAMILY  vCPU  MEM(MB)  DISK(GB)  STATE   ENABLED  PROVIDERS\n"
           "t1  gp      2     4096     40        active  true     +p1 -p2 \n"
           "t2          0     0        0                 false    \n"},
          {{"admin", "instance-type", "create", "t"},
           "CreateInstanceType",
           R"(id: "t")",
           "id: \"t\" " + defaults,
           "created t\n"},
          // Read-then-write: one flag given, every other field as the server had it; an explicit
          // false still applies.
          {{"admin", "instance-types", "update", "c1.medium", "--description", "two cores"},
           "UpdateInstanceType",
           R"(id: "c1.medium")",
           "id: \"c1.medium\" name: \"Medium\" vcpus: 2 memory_mb: 4096 disk_gb: 40 family: \"gp\" "
           "description: \"two cores\" enabled: true hourly_price: 0.1 state: \"active\" "
           "region_ids: \"eu\"",
           "updated c1.medium\n",
           medium},
          {{"admin", "it", "update", "c1.medium", "--enabled=false", "--vcpus", "4294967297"},
           "UpdateInstanceType",
           R"(id: "c1.medium")",
           "id: \"c1.medium\" name: \"Medium\" vcpus: 1 memory_mb: 4096 disk_gb: 40 family: \"gp\" "
           "description: \"d\" hourly_price: 0.1 state: \"active\" region_ids: \"eu\"",
           "updated c1.medium\n",
           medium},
          {{"admin", "it", "delete", "t"}, "DeleteInstanceType", "", "id: \"t\"", "deleted t\n"},
          {{"admin", "it", "provider-add", "t", "--provider", "p1", "--native-id", "s1", "--price",
            "0.05"},
           "SetInstanceTypeProviders",
           R"(id: "other")",
           "id: \"t\" providers { provider: \"p1\" native_id: \"s1\" hourly_price: 0.05 available: "
           "true }",
           "mapped t -> p1/s1\n"},
          {{"admin", "it", "provider", "list"},
           "ListProviderInstanceTypes",
           R"(provider_instance_types { id: "x" provider: "p" native_id: "n" state: "active" orbelin_instance_type_id: "t" available: true })",
           "",
           "ID  PROVIDER  NATIVE  STATE   ORBELIN  AVAILABLE\nx   p         n       active  t      "
           "  true\n"},
          {{"admin", "it", "provider", "create", "--provider", "p", "--native-id", "n", "--hourly",
            "0.5"},
           "CreateProviderInstanceType",
           R"(id: "x")",
           "provider: \"p\" native_id: \"n\" vcpus: 1 memory_mb: 2048 disk_gb: 20 hourly_price: "
           "0.5 "
           "state: \"draft\" available: true",
           "created x\n"},
          {{"admin", "it", "provider", "update", "x", "--provider-vcpus", "4"},
           "UpdateProviderInstanceType",
           R"(id: "x")",
           "id: \"x\" name: \"n\" vcpus: 2 available: true provider_vcpus: 4 provider_currency: "
           "\"EUR\"",
           "updated x\n",
           {"ListProviderInstanceTypes",
            R"(provider_instance_types { id: "x" name: "n" vcpus: 2 available: true provider_vcpus: 2 provider_currency: "EUR" })"}},
          {{"admin", "provider-instance-type", "update", "x", "--provider-machine-image", "i1",
            "--provider-machine-image", "i2"},
           "UpdateProviderInstanceType",
           R"(id: "x")",
           "id: \"x\" provider_machine_image_ids: \"i1\" provider_machine_image_ids: \"i2\" "
           "replace_provider_machine_images: true",
           "updated x\n",
           px},
          // A switch given as false replaces nothing: the join stays as it is.
          {{"admin", "it", "provider", "update", "x", "--replace-provider-machine-images=false"},
           "UpdateProviderInstanceType",
           R"(id: "x")",
           "id: \"x\" provider_machine_image_ids: \"old\"",
           "updated x\n",
           {"ListProviderInstanceTypes",
            R"(provider_instance_types { id: "x" provider_machine_image_ids: "old" })"}},
          {{"admin", "it", "sync", "p"},
           "SyncProviderInstanceTypes",
           R"(rows { modification: "add" instance_name: "t9" property_name: "vcpus" property_value: "8" row_id: "r" })",
           "provider: \"p\"",
           "MODIFICATION  INSTANCE  PROPERTY  VALUE  ROW_ID\nadd           t9        vcpus     8   "
           "   r\n"
           "applied=false\n"},
          {{"admin", "it", "sync-apply", "p", "--row-id", "a,b"},
           "ApplyProviderInstanceTypeSync",
           R"(applied {})",
           "provider: \"p\" row_ids: \"a,b\"",
           "applied 1 row(s)\n"},
      },
      "CatalogAdminService/");
}

TEST(Admin, DisableCopiesTheListedRecordOrFailsWithoutAnUpdate) {
  support::ApiFixture api;
  api.Reply(
      "CatalogAdminService/ListRegionsAdmin",
      R"(regions { id: "R" } regions { id: "r" name: "n" country: "DE" description: "d" state: "active" provider_region_ids: "x" })");
  api.Reply("CatalogAdminService/UpdateRegion", R"(id: "r")");
  auto r = api.Run({"admin", "region", "disable", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(api.Sent("CatalogAdminService/UpdateRegion"),
            "id: \"r\" name: \"n\" country: \"DE\" state: \"disabled\" description: \"d\"");
  api.Verify();

  support::ApiFixture types;
  types.Reply(
      "CatalogAdminService/ListInstanceTypesAdmin",
      R"(instance_types { id: "t" name: "n" family: "f" description: "d" vcpus: 2 memory_mb: 3 disk_gb: 4 enabled: true })");
  types.Reply("CatalogAdminService/UpdateInstanceType", R"(id: "t")");
  r = types.Run({"admin", "it", "disable", "t"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(types.Sent("CatalogAdminService/UpdateInstanceType"),
            "id: \"t\" name: \"n\" vcpus: 2 memory_mb: 3 disk_gb: 4 family: \"f\" description: "
            "\"d\" state: \"disabled\"");
  r = types.Run({"admin", "it", "disable", "T"});
  EXPECT_EQ(r.err, "error: instance type T not found\n");
  EXPECT_EQ(types.Requests("CatalogAdminService/UpdateInstanceType").size(), 1u);

  support::ApiFixture missing;
  missing.Reply("CatalogAdminService/ListRegionsAdmin", R"(regions { id: "R" })");
  r = missing.Run({"admin", "region", "disable", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: region r not found\n");
  missing.Verify();  // no UpdateRegion was made
}

TEST(Admin, RunOrderAndBadInput) {
  // The factory's error wins over the flag check.
  auto r = support::RunCli({"admin", "region", "provider", "create"}, []() -> cmd::ClientCall {
    throw orbelin::Error("not signed in; run orbelin login");
  });
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");
  support::ApiFixture api;
  r = api.Run({"admin", "it", "provider", "create", "--provider", "p"});
  EXPECT_EQ(r.err, "error: --provider and --native-id are required\n");
  EXPECT_FALSE(api.Called());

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
    support::ApiFixture none;
    auto res = none.Run(argv);
    EXPECT_EQ(res.err, "error: " + message + "\n") << testing::PrintToString(argv);
    EXPECT_FALSE(none.Called());
  }

  // A failed list prints no header.
  support::ApiFixture failing;
  failing.Fail("CatalogAdminService/ListRegionsAdmin", grpc::StatusCode::PERMISSION_DENIED, "no");
  r = failing.Run({"admin", "region", "list"});
  EXPECT_EQ(r.out, "Error: rpc error: code = PermissionDenied desc = no\n");
}

}  // namespace

namespace {

TEST(AdminCatalogs, RequestsAndOutput) {
  support::RunCallTable(
      {
          {{"admin", "families", "list"},
           "ListFamilies",
           R"(families { id: "gp" name: "General" state: "active" description: "d" })",
           "",
           "ID  NAME     STATE   DESCRIPTION\ngp  General  active  d\n"},
          {{"admin", "family", "create", "f1"},
           "CreateFamily",
           R"(id: "f1")",
           "id: \"f1\"",
           "created f1\n"},
          {{"admin", "family", "update", "f1", "--state", "active"},
           "UpdateFamily",
           R"(id: "f1")",
           "id: \"f1\" name: \"One\" description: \"d\" state: \"active\"",
           "updated f1\n",
           {"ListFamilies",
            R"(families { id: "f1" name: "One" description: "d" state: "draft" })"}},
          {{"admin", "family", "delete", "f1"}, "DeleteFamily", "", "id: \"f1\"", "deleted f1\n"},
          {{"admin", "machine-images", "list"},
           "ListMachineImagesAdmin",
           R"(machine_images { id: "m" name: "Alpine" os: "linux" version: "3.20" state: "active" })",
           "",
           "ID  NAME    OS     VERSION  STATE\nm   Alpine  linux  3.20     active\n"},
          {{"admin", "machine-image", "create", "m1", "--provider-machine-image", "a,b"},
           "CreateMachineImage",
           R"(id: "m1")",
           "id: \"m1\" provider_machine_image_ids: \"a,b\"",
           "created m1\n"},
          // Ids alone attach; the switch replaces, an empty list included.
          {{"admin", "machine-image", "update", "m1", "--provider-machine-image", "pm1"},
           "UpdateMachineImage",
           R"(id: "m1")",
           "id: \"m1\" name: \"Alpine\" provider_machine_image_ids: \"pm1\"",
           "updated m1\n",
           {"ListMachineImagesAdmin",
            R"(machine_images { id: "m1" name: "Alpine" provider_machine_image_ids: "pm0" })"}},
          {{"admin", "machine-image", "update", "m1", "--replace-provider-machine-images"},
           "UpdateMachineImage",
           R"(id: "m1")",
           "id: \"m1\" replace_provider_machine_images: true",
           "updated m1\n",
           {"ListMachineImagesAdmin",
            R"(machine_images { id: "m1" provider_machine_image_ids: "pm0" })"}},
          {{"admin", "machine-image", "delete", "m1"},
           "DeleteMachineImage",
           "",
           "id: \"m1\"",
           "deleted m1\n"},
          {{"admin", "provider-machine-images", "list", "--provider", "p"},
           "ListProviderMachineImages",
           R"(provider_machine_images { id: "x" provider: "p" native_id: "ami-1" name: "a" os: "linux" version: "1" state: "active" orbelin_machine_image_id: "m" })",
           "provider: \"p\"",
           "ID  PROVIDER  NATIVE  NAME  OS     VERSION  STATE   ORBELIN\n"
           "x   p         ami-1   a     linux  1        active  m\n"},
          {{"admin", "provider-machine-image", "create", "--provider", "p", "--native-id", "n",
            "--provider-os", "Linux", "--orbelin-machine-image", "m"},
           "CreateProviderMachineImage",
           R"(id: "x")",
           "provider: \"p\" native_id: \"n\" provider_os: \"Linux\" orbelin_machine_image_id: "
           "\"m\"",
           "created x\n"},
          {{"admin", "provider-machine-image", "update", "x", "--clear-orbelin-machine-image"},
           "UpdateProviderMachineImage",
           R"(id: "x")",
           "id: \"x\" os: \"linux\" orbelin_machine_image_id: \"m\" clear_orbelin_machine_image: "
           "true",
           "updated x\n",
           {"ListProviderMachineImages",
            R"(provider_machine_images { id: "x" provider: "p" os: "linux" orbelin_machine_image_id: "m" })"}},
          {{"admin", "provider-machine-image", "delete", "x"},
           "DeleteProviderMachineImage",
           "",
           "id: \"x\"",
           "deleted x\n"},
          {{"admin", "provider-machine-image", "sync", "--provider", "p"},
           "SyncProviderMachineImages",
           "",
           "provider: \"p\"",
           "ROW  PROPERTY  OLD  NEW\n"},
          {{"admin", "provider-machine-image", "apply", "--provider", "p1", "--row", "r1", "--row",
            "r2"},
           "ApplyProviderMachineImageSync",
           R"(applied {} applied {})",
           "provider: \"p1\" row_ids: \"r1\" row_ids: \"r2\"",
           "applied 2\n"},
      },
      "CatalogAdminService/");
}

TEST(AdminManualAction, RequestsAndOutput) {
  support::RunCallTable(
      {
          {{"admin", "ma", "list"},
           "ListManualActions",
           R"(actions { id: "ma1" provider: "p" resource_type: "instance" resource_id: "i-42" action: "resize" status: "open" reason: "no api" }
          actions { id: "ma2" claimed_by: "ops@x" })",
           "",
           "ID   PROVIDER  RESOURCE       ACTION  STATUS  HELD BY  REASON\n"
           "ma1  p         instance/i-42  resize  open    -        no api\n"
           "ma2            /                              ops@x    \n"},
          {{"admin", "manual-actions", "get", "ma1"},
           "GetManualAction",
           R"(id: "ma1" provider: "p" resource_type: "instance" resource_id: "i-42" action: "resize" status: "claimed" reason: "r" claimed_by: "me" params { key: "size" value: "L" })",
           "id: \"ma1\"",
           "id          ma1\nprovider    p\nresource    instance/i-42\naction      resize\n"
           "status      claimed\nreason      r\nheld by     me\nparam.size  L\n"},
          {{"admin", "ma", "get", "ma2"},
           "GetManualAction",
           R"(id: "ma2" instructions: "do it")",
           "id: \"ma2\"",
           "id            ma2\nprovider      \nresource      /\naction        \nstatus        \n"
           "reason        \ninstructions  do it\n"},
          {{"admin", "ma", "claim", "ma1", "--notes", "on it"},
           "ClaimManualAction",
           R"(id: "ma1" status: "claimed" claimed_by: "me")",
           "id: \"ma1\" notes: \"on it\"",
           "ma1 -> claimed (me)\n"},
          {{"admin", "ma", "resolve", "x", "--param", "size=", "--param", "k=1", "--param", "k=a=b",
            "--provider-id", "pid", "--notes", "n"},
           "ResolveManualAction",
           R"(id: "x" status: "resolved")",
           "id: \"x\" provider_id: \"pid\" notes: \"n\" params { key: \"k\" value: \"a=b\" } "
           "params { key: \"size\" value: \"\" }",
           "x -> resolved\n"},
          {{"admin", "ma", "resolve", "x"},
           "ResolveManualAction",
           R"(id: "x" status: "resolved")",
           "id: \"x\"",
           "x -> resolved\n"},
          {{"admin", "ma", "cancel", "x"},
           "CancelManualAction",
           R"(id: "x" status: "cancelled")",
           "id: \"x\"",
           "x -> cancelled\n"},
      },
      "CatalogAdminService/");
}

TEST(ParseKeyValues, Cases) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(cmd::parseKeyValues({}), Map());
  EXPECT_EQ(cmd::parseKeyValues({"a=b=c", "e=", "a=2"}), (Map{{"a", "2"}, {"e", ""}}));
  EXPECT_EQ(support::ErrorOf([] {
              cmd::parseKeyValues({"ok=1", "=v"});
            }),
            "--param \"=v\" is not key=value");
  EXPECT_EQ(support::ErrorOf([] { cmd::parseKeyValues({"no\tvalue"}); }),
            "--param \"no\\tvalue\" is not key=value");
  // Reported before any connection: even with nobody signed in.
  auto r = support::RunCli({"admin", "ma", "resolve", "x", "--param", "novalue"},
                           []() -> cmd::ClientCall { throw orbelin::Error("not signed in"); });
  EXPECT_EQ(r.err, "error: --param \"novalue\" is not key=value\n");
}

TEST(AdminMigration, MigrateDrainAndList) {
  support::ApiFixture api;
  api.Reply("MigrationService/MigrateVolume", support::OpText("op-1"));
  auto r = api.Run({"admin", "migrate", "volume", "vol-9", "--to", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "migration op op-1 (volume vol-9 -> p2)\n");
  EXPECT_EQ(api.Sent("MigrationService/MigrateVolume"), "id: \"vol-9\" dest_provider: \"p2\"");

  api.Reply("MigrationService/MigrateImage", support::OpText("op-2"));
  api.Reply("OperationService/GetOperation",
            support::OpText("op-2", "OPERATION_STATE_DONE", "", "moved"));
  r = api.Run({"admin", "migrate", "image", "img-3", "--to", "p2", "--wait"});
  EXPECT_EQ(r.out,
            "migration op op-2 (image img-3 -> p2)\nwaiting\n"
            "operation op-2 OPERATION_STATE_DONE: moved\n");

  api.Reply("MigrationService/DrainProvider", support::OpText("op-3"));
  r = api.Run({"admin", "drain-provider", "p1"});
  EXPECT_EQ(r.out, "drain op op-3 (p1 -> , decommission=false)\n");
  r = api.Run({"admin", "drain-provider", "p1", "--to", "p2", "--decommission"});
  EXPECT_EQ(r.out, "drain op op-3 (p1 -> p2, decommission=true)\n");
  EXPECT_EQ(api.Requests("MigrationService/DrainProvider").back(),
            "provider: \"p1\" dest_provider: \"p2\" decommission: true");

  api.Reply(
      "MigrationService/ListMigrations",
      R"(migrations { id: "m1" kind: "volume" source_provider: "p1" dest_provider: "p2" state: "done" method: "copy" resource_id: "v" dest_resource_id: "v2" })");
  r = api.Run({"admin", "migrations", "list", "--provider", "p1"});
  EXPECT_EQ(r.out,
            "ID  KIND    SRC  DEST  STATE  METHOD  RESOURCE  DEST_RESOURCE\n"
            "m1  volume  p1   p2    done   copy    v         v2\n");
  EXPECT_EQ(api.Sent("MigrationService/ListMigrations"), "provider: \"p1\"");
  api.Verify();

  // --to first, even signed out; the kind is matched exactly after the client was obtained.
  r = support::RunCli({"admin", "migrate", "volume", "vol-9"},
                      []() -> cmd::ClientCall { throw orbelin::Error("not signed in"); });
  EXPECT_EQ(r.err, "error: --to <provider> is required\n");
  support::ApiFixture none;
  r = none.Run({"admin", "migrate", "Volume", "vol-9", "--to", "p2"});
  EXPECT_EQ(r.err, "error: unknown kind \"Volume\" (want instance|volume|image|snapshot)\n");
  r = none.Run({"admin", "migrate", "volume"});
  EXPECT_EQ(r.err, "error: accepts 2 arg(s), received 1\n");
  r = none.Run({"admin", "provider-machine-image", "sync"});
  EXPECT_EQ(r.err, "error: --provider is required\n");
  EXPECT_FALSE(none.Called());
}

}  // namespace
