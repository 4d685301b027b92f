// App commands: the tree, the requests with their presence bits, and `app use` against a real
// configuration file.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cliconf/config.h"
#include "cmd/app_tree.h"
#include "support/api_fixture.h"

namespace {

namespace fs = std::filesystem;

// "id:parent:name" triples -> the printed tree as "depth:id" words.
std::string Tree(const std::vector<std::string>& apps) {
  orbelin::v1::ListAppsResponse resp;
  for (const auto& spec : apps) {
    // Splits at the first two colons, which every spec must have. "W:P:web" gives a=1 and b=3,
    // hence id W, parent P and name web; "A::alpha" gives a=1 and b=2, so the parent has length
    // b-a-1 = 0 and the app has none. A further colon would stay in the name.
    const size_t a = spec.find(':');
    const size_t b = spec.find(':', a + 1);
    auto* app = resp.add_apps();
    app->set_id(spec.substr(0, a));
    app->set_parent_id(spec.substr(a + 1, b - a - 1));
    app->set_name(spec.substr(b + 1));
  }
  std::string out;
  for (const auto& row : cmd::appTreeRows(resp.apps())) {
    out += (out.empty() ? "" : " ") + std::to_string(row.depth) + ":" + row.app->id();
  }
  return out;
}

// In the second case D is not in the list, so C counts as a root beside A. Roots sort by name,
// alpha before zeta, and B follows its parent A one level deeper, which gives 0:A 1:B 0:C. In the
// loop case neither X nor Y can be reached from a root, so only R is printed.
TEST(AppTreeRows, Shapes) {
  struct Case {
    std::string name;
    std::vector<std::string> apps;
    std::string rows;
  };
  // Byte order puts B (0x42) before a (0x61), b (0x62) and the first byte of é (0xC3), hence 2, 3,
  // 1, 4. Bytes have to compare as unsigned: as signed values 0xC3 would be negative and sort
  // first.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"missing parent is a root; top level by name",
       {"C:D:zeta", "B:A:beta", "A::alpha"},
       "0:A 1:B 0:C"},
      {"self-parent is a root", {"S:S:self"}, "0:S"},
      {"a two-app loop without a root is not printed", {"X:Y:x", "Y:X:y", "R::r"}, "0:R"},
      {"duplicate id printed once", {"A::a", "A::a"}, "0:A"},
      {"names compared byte by byte", {"1::b", "2::B", "3::a", "4::\xC3\xA9"}, "0:2 0:3 0:1 0:4"},
      {"children follow their parent, siblings sorted",
       {"P::prod", "W:P:web", "D::dev", "A:P:api", "X:W:deep"},
       "0:D 0:P 1:A 1:W 2:X"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(c.apps), c.rows) << c.name;
}

TEST(AppList, PrintsTheTreeWithTheStoredCurrentAppMarked) {
  support::IsolatedHome home;
  support::ApiFixture api;
  api.Reply("IamService/ListApps", R"(apps { id: "app_1" name: "prod" }
      apps { id: "app_2" name: "web" parent_id: "app_1" }
      apps { id: "app_3" name: "dev" })");
  // The stored choice is app_2, chosen by its name: app use looks it up (one call that
  // carries no stored app) and stores the id. --app changes the call's metadata, not the marker.
  auto r = api.Run({"app", "use", "web"});
  EXPECT_EQ(r.out, "now acting in app_2\n");
  ASSERT_EQ(api.Requests("IamService/ListApps").size(), 1u);
  // A count of zero tells a missing header from one sent with an empty value, which a look at the
  // value alone might not.
  EXPECT_EQ(api.server.Calls().back().MetaCount("x-orbelin-app"), 0u);
  // The extra word is accepted and has no effect on the request, while --tenant becomes org. In
  // the output dev sorts before prod, web is indented two more spaces under its parent, and the
  // star stays on the stored app_2 although this call acts in app_3.
  r = api.Run({"apps", "list", "ignored", "--tenant", "T", "--app", "app_3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  dev  app_3\n  prod  app_1\n*   web  app_2\n");
  EXPECT_EQ(api.Requests("IamService/ListApps").back(), "org: \"T\"");
  EXPECT_EQ(api.server.Calls().back().Meta("x-orbelin-app"), "app_3");
  // Without --app, listing sends no app: a stored one that no longer opens cannot stop it.
  r = api.Run({"apps", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api.server.Calls().back().MetaCount("x-orbelin-app"), 0u);
  api.Verify();
}

TEST(AppCommands, RequestsAndOutput) {
  // A comma list and a repeated --attach add up in order: r1,r2 and then r3 give three attach_ids.
  // The empty replies pin down what the output is built from: delete prints the id from the
  // command line, but move-resources prints only what the server reports as moved, so asking for x
  // and getting nothing back leaves "moved " with its trailing space.
  support::RunCallTable({
      {.argv = {"app", "create", "web", "--attach", "r1,r2", "--attach", "r3", "--parent", "p",
                "--description", "d", "--template", "t", "--tenant", "T"},
       .method = "IamService/CreateApp",
       .reply = R"(app { id: "app_9" name: "web" }
          operations { id: "op-1" state: OPERATION_STATE_PENDING resource_id: "r1" message: "moving" })",
       .sent = "org: \"T\" name: \"web\" parent_id: \"p\" description: \"d\" attach_ids: \"r1\" "
               "attach_ids: \"r2\" attach_ids: \"r3\" template_id: \"t\"",
       .out = "app app_9 (web)\noperation op-1 (OPERATION_STATE_PENDING) resource=r1 moving\n"},
      {.argv = {"app", "create", "web"},
       .method = "IamService/CreateApp",
       .reply = "",
       .sent = "name: \"web\"",
       .out = "app  ()\n"},
      // Presence: only given flags are sent, empty values included.
      {.argv = {"app", "update", "a1", "--top"},
       .method = "IamService/UpdateApp",
       .reply = R"(id: "a1" name: "n")",
       .sent = "id: \"a1\" parent_id: \"\"",
       .out = "app a1 (n) parent=\n"},
      {.argv = {"app", "update", "a1", "--name", ""},
       .method = "IamService/UpdateApp",
       .reply = R"(id: "a1")",
       .sent = "id: \"a1\" name: \"\"",
       .out = "app a1 () parent=\n"},
      {.argv = {"app", "update", "a1", "--parent", "p", "--description", "d"},
       .method = "IamService/UpdateApp",
       .reply = R"(id: "a1" name: "n" parent_id: "p")",
       .sent = "id: \"a1\" description: \"d\" parent_id: \"p\"",
       .out = "app a1 (n) parent=p\n"},
      {.argv = {"app", "delete", "a1"},
       .method = "IamService/DeleteApp",
       .reply = "",
       .sent = "id: \"a1\"",
       .out = "deleted a1\n"},
      {.argv = {"app", "move-resources", "a1", "i-1", "v-2"},
       .method = "IamService/MoveResources",
       .reply = R"(moved: "i-1" moved: "v-2")",
       .sent = "app_id: \"a1\" resource_ids: \"i-1\" resource_ids: \"v-2\"",
       .out = "moved i-1 v-2\n"},
      {.argv = {"app", "move-resources", "a1", "x"},
       .method = "IamService/MoveResources",
       .reply = "",
       .sent = "app_id: \"a1\" resource_ids: \"x\"",
       .out = "moved \n"},
  });
}

TEST(AppCommands, BadInputFailsBeforeAnyConnection) {
  // Values of --attach are parsed as CSV, which is why a quote in the middle of a"b is an error,
  // reported at column 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"app", "update", "X", "--top", "--parent", "Y"}, "--parent and --top cannot be combined"},
      {{"app", "update", "X"}, "nothing to change: pass --name, --description, --parent or --top"},
      {{"app", "move-resources", "A"}, "requires at least 2 arg(s), only received 1"},
      {{"app", "create"}, "accepts 1 arg(s), received 0"},
      {{"app", "create", "x", "--attach", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--attach\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field"},
  };
  for (const auto& [argv, message] : cases) {
    // A command that did connect would also end in an error because the factory throws, so the
    // status alone proves little. The flag, fresh for each case, shows whether the factory was
    // reached at all.
    bool dialled = false;
    auto r = support::RunCli(argv, [&]() -> cmd::ClientCall {
      dialled = true;
      throw orbelin::Error("no connection expected");
    });
    EXPECT_EQ(r.status, 1) << testing::PrintToString(argv);
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_FALSE(dialled);
  }
}

TEST(AppUse, LaterCallsCarryTheChosenAppAndAFailedSaveKeepsTheOldFile) {
  support::IsolatedHome home;
  support::TempDir server_dir;
  support::ApiFixture api;
  api.Reply("ComputeService/ListInstances");
  api.Reply("IamService/ListApps", R"(apps { id: "app_7" } apps { id: "app_8" })");
  api.server.AllowUnused();
  // The real binary: app use, then instance list against the loopback server.
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};
  // Every RunBinary is a process of its own and env names no app, so the app_7 seen in the next
  // call can only have come through the file under home.
  auto r = support::RunBinary({"app", "use", "app_7"}, home.Path(), env);
  EXPECT_EQ(r.out, "now acting in app_7\n");
  r = support::RunBinary({"instance", "list"}, home.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api.server.Calls().back().Meta("x-orbelin-app"), "app_7");
  r = support::RunBinary({"instance", "list", "--app", "other"}, home.Path(), env);
  EXPECT_EQ(api.server.Calls().back().Meta("x-orbelin-app"), "other");

  // A directory that cannot take the new file: the system's error, the old file intact.
  const std::string before = [&] {
    std::ifstream in(home.ConfigFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Mode 0500 keeps the directory readable and searchable but refuses new entries. The existing
  // file could still be rewritten in place, so the expected failure also shows that saving goes
  // through a new file.
  chmod(home.ConfigDir().c_str(), 0500);
  // Root passes permission checks whatever the mode, so the save would succeed and the checks
  // below would fail. The mode is restored first because GTEST_SKIP returns from the test at once.
  if (access(home.ConfigDir().c_str(), W_OK) == 0) {
    chmod(home.ConfigDir().c_str(), 0700);
    GTEST_SKIP() << "running as root: permissions are not enforced";
  }
  r = support::RunBinary({"app", "use", "app_8"}, home.Path(), env);
  chmod(home.ConfigDir().c_str(), 0700);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + home.ConfigFile() + ": permission denied\n");
  std::ifstream in(home.ConfigFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

}  // namespace
