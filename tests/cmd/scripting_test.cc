// Scripting and the shell, against the loopback API. --output json: lists as arrays of their
// items, single answers as objects, operations as they end after --wait, confirmations as
// {"verb": "id"}, the app tree with depths; bad values refuse before calling. Completion: ids
// with names from one call, flag values, and nothing at all when the call fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cliconf/config.h"
#include "cmd/app.h"
#include "support/api_fixture.h"
#include "support/http_server.h"

namespace {

const std::string kOp = support::OpText("op-1", "OPERATION_STATE_PENDING", "i-1");

TEST(JSONOutput, ShapesPrintTheAnswerAsJSON) {
  support::RunCallTable({
      {{"instance", "list", "-o", "json"},
       "ComputeService/ListInstances",
       R"(instances { id: "i-1" name: "web" state: RESOURCE_STATE_RUNNING }
          instances { id: "i-2" })",
       "",
       R"([{"id":"i-1","name":"web","state":"RESOURCE_STATE_RUNNING"},{"id":"i-2"}])"
       "\n"},
      {{"instance", "list", "--output", "json"}, "ComputeService/ListInstances", "", "", "[]\n"},
      {{"instance", "get", "i-1", "--output=json"},
       "ComputeService/GetInstance",
       R"(id: "i-1" created_at { seconds: 1 })",
       "id: \"i-1\"",
       R"({"id":"i-1","createdAt":"1970-01-01T00:00:01Z"})"
       "\n"},
      {{"volume", "list", "-o", "json"},
       "StorageService/ListVolumes",
       R"(volumes { id: "v-1" size_gb: 10 } meta { total: 1 })",
       "",
       R"([{"id":"v-1","sizeGb":"10"}])"
       "\n"},
      {{"instance", "stop", "i-1", "-o", "json"},
       "ComputeService/StopInstance",
       kOp,
       "id: \"i-1\"",
       R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_PENDING"})"
       "\n"},
      {{"app", "delete", "a1", "-o", "json"},
       "IamService/DeleteApp",
       "",
       "id: \"a1\"",
       R"({"deleted":"a1"})"
       "\n"},
      // Commands with their own text: the answer, the operation, the updated record.
      {{"ssh-key", "create", "--name", "k", "-o", "json"},
       "NetworkService/CreateSshKey",
       R"(key { id: "k-1" } private_key: "PEM")",
       "name: \"k\" type: \"ed25519\"",
       R"({"key":{"id":"k-1"},"privateKey":"PEM"})"
       "\n"},
      {{"admin", "migrate", "volume", "v-1", "--to", "b", "-o", "json"},
       "MigrationService/MigrateVolume",
       kOp,
       "id: \"v-1\" dest_provider: \"b\"",
       R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_PENDING"})"
       "\n"},
      {{"admin", "manual-action", "resolve", "m-1", "-o", "json"},
       "CatalogAdminService/ResolveManualAction",
       R"(id: "m-1" status: "resolved")",
       "id: \"m-1\"",
       R"({"id":"m-1","status":"resolved"})"
       "\n"},
  });
}

TEST(JSONOutput, WaitPrintsOnlyTheFinalOperation) {
  support::ApiFixture api;
  api.Reply("ComputeService/StartInstance", kOp);
  api.Reply("OperationService/GetOperation",
            support::OpText("op-1", "OPERATION_STATE_DONE", "i-1", "started"));
  support::IsolatedHome env;  // restores the environment afterwards
  env.Set("ORBELIN_OUTPUT", "json");
  const auto r = api.Run({"instance", "start", "i-1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_DONE","message":"started"})"
            "\n");
  api.Verify();
}

TEST(JSONOutput, RefusalsComeBeforeAnyCall) {
  support::ApiFixture api;
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"instance", "list", "-o", "yaml"}, "invalid output format \"yaml\": use text or json"},
           {{"app", "list", "--output=xml"}, "invalid output format \"xml\": use text or json"}}) {
    const auto r = api.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: " + message + "\n");
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
  EXPECT_FALSE(api.Called());
}

// Every command that reads or changes something prints JSON: the whole tree as built, where
// only the built-in help and completion commands (added when the program runs) do not.
TEST(JSONOutput, EveryRunnableCommandPrintsJSON) {
  std::ostringstream sink;
  auto root = cmd::NewRootWithREST(sink, nullptr, nullptr);
  const cmd::App& app = cmd::AppOf(*root);
  std::vector<std::string> missing;
  std::vector<command::Command*> todo = {root.get()};
  size_t runnable = 0;
  while (!todo.empty()) {
    command::Command* c = todo.back();
    todo.pop_back();
    for (const auto& child : c->Commands()) todo.push_back(child.get());
    if (!c->Runnable()) continue;
    ++runnable;
    if (app.json_commands.count(c) == 0) missing.push_back(c->CommandPath());
  }
  EXPECT_GT(runnable, 100u);
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(JSONOutput, AppTreeWithDepthAndTheAppCommands) {
  support::ApiFixture api;
  api.Reply("IamService/ListApps", R"(apps { id: "c" name: "child" parent_id: "r" }
                                      apps { id: "r" name: "root" }
                                      apps { id: "s" name: "self" parent_id: "s" })");
  auto r = api.Run({"app", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"([
      {"id":"r","name":"root","depth":0},
      {"id":"c","name":"child","parentId":"r","depth":1},
      {"id":"s","name":"self","parentId":"s","depth":0}])"));

  api.Reply("IamService/UpdateApp", R"(id: "c" name: "kid")");
  r = api.Run({"app", "update", "c", "--name", "kid", "-o", "json"});
  EXPECT_EQ(r.out, R"({"id":"c","name":"kid"})"
                   "\n");

  support::IsolatedHome home;
  r = api.Run({"app", "use", "c", "-o", "json"});
  EXPECT_EQ(r.out, R"({"app":"c"})"
                   "\n");
  EXPECT_EQ(cliconf::Load().App, "c");
  api.Verify();
}

TEST(JSONOutput, SessionCommands) {
  support::IsolatedHome home;
  std::istringstream token("tok-1\n");
  auto r = support::RunCli({"login", "--with-token", "-o", "json"}, nullptr, nullptr,
                           [&token](cmd::App& app) { app.in = &token; });
  EXPECT_EQ(r.out, R"({"loggedIn":true})"
                   "\n")
      << r.err;
  r = support::RunCli({"token", "-o", "json"}, nullptr, nullptr);
  EXPECT_EQ(r.out, R"({"token":"tok-1"})"
                   "\n")
      << r.err;
  r = support::RunCli({"logout", "-o", "json"}, nullptr, nullptr);
  EXPECT_EQ(r.out, R"({"loggedOut":true})"
                   "\n")
      << r.err;
  r = support::RunCli({"token", "-o", "json"}, nullptr, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "nothing on standard output on a failure";
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");
}

TEST(Completion, IdsAndFlagValuesFromOneCall) {
  struct Case {
    std::vector<std::string> words;  // after "__complete"; the last is the word being completed
    std::string method, reply, out;
  };
  const std::vector<Case> cases = {
      {{"instance", "get", ""},
       "ComputeService/ListInstances",
       R"(instances { id: "i-1" name: "web" } instances { id: "i-2" })",
       "i-1\tweb\ni-2\n:4\n"},
      {{"instance", "stop", "i-1"},
       "ComputeService/ListInstances",
       R"(instances { id: "i-1" name: "web" } instances { id: "i-2" })",
       "i-1\tweb\n:4\n"},
      {{"volume", "attach", "v", "--instance", ""},
       "ComputeService/ListInstances",
       R"(instances { id: "i-9" name: "db" })",
       "i-9\tdb\n:4\n"},
      {{"firewall", "attach", ""},
       "NetworkService/ListFirewalls",
       R"(firewalls { id: "fw-1" name: "web" })",
       "fw-1\tweb\n:4\n"},
      {{"fip", "release", ""},
       "NetworkService/ListFloatingIps",
       R"(ips { id: "fip-1" address: "203.0.113.7" })",
       "fip-1\t203.0.113.7\n:4\n"},
      {{"instance", "create", "--type=c1"},
       "CatalogService/ListInstanceTypes",
       R"(instance_types { id: "c1.small" name: "c1.small" } instance_types { id: "m1.large" })",
       "--type=c1.small\n:4\n"},
      {{"instance", "create", "--region", ""},
       "CatalogService/ListRegions",
       R"(regions { id: "local" name: "This machine" })",
       "local\tThis machine\n:4\n"},
      {{"volume", "list", "--app", ""},
       "IamService/ListApps",
       R"(apps { id: "a1" name: "shop" })",
       "a1\tshop\n:4\n"},
      {{"app", "move-resources", ""}, "IamService/ListApps", R"(apps { id: "a1" })", "a1\n:4\n"},
  };
  for (const Case& c : cases) {
    support::ApiFixture api;
    api.Reply(c.method, c.reply);
    std::vector<std::string> argv = {"__complete"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto r = api.Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0] << " " << c.words[1];
    api.Verify();
  }
  // No call: a second id, a flag without values from the API, a file flag, command names.
  const std::vector<std::pair<std::vector<std::string>, std::string>> quiet = {
      {{"instance", "get", "i-1", ""}, ":4\n"},
      {{"instance", "create", "--name", ""}, ":0\n"},
      {{"instance", "create", "--user-data", ""}, ":0\n"},
      {{"app", "create", ""}, ":0\n"},
      {{"inst"}, "instance\n:4\n"},
      {{"instance", "create", "--ty"}, "--type\n:4\n"},
  };
  support::ApiFixture api;
  for (const auto& [words, out] : quiet) {
    std::vector<std::string> argv = {"__complete"};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_EQ(api.Run(argv).out, out);
  }
  EXPECT_FALSE(api.Called());
}

TEST(Completion, FailuresOfferNothingAndServicesComeFromTheAppInForce) {
  support::ApiFixture api;
  api.Fail("ComputeService/ListInstances", grpc::StatusCode::UNAVAILABLE, "down");
  auto r = api.Run({"__complete", "instance", "get", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":4\n") << "no error reaches the shell";

  support::FakeHttpServer rest;
  rest.Script("GET", "/v1/paas", {200, R"({"services":[{"id":"s1","name":"front"}]})"});
  const cmd::RESTFunc factory = [&rest] {
    return rest::Client::New(rest.Base(), [](const net::Context&) { return std::string("tok"); });
  };
  r = support::RunCli({"__complete", "service", "logs", "--app", "a7", ""}, nullptr, factory);
  EXPECT_EQ(r.out, "s1\tfront\n:4\n");
  EXPECT_EQ(rest.Requests().back().Header("x-orbelin-app"), "a7");
  support::FakeHttpServer broken;
  broken.Script("GET", "/v1/paas", {500, "{}"});
  r = support::RunCli({"__complete", "service", "logs", "--app", "a7", ""}, nullptr, [&broken] {
    return rest::Client::New(broken.Base(), [](const net::Context&) { return std::string("t"); });
  });
  EXPECT_EQ(r.out, ":4\n");
}

}  // namespace
