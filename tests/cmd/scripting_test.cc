// Scripting and the shell, against the loopback API. --output json: lists as arrays of their
// items, single answers as objects, operations as they end after --wait, confirmations as
// {"verb": "id"}, the app tree with depths; bad values refuse before calling. Completion: ids
// with names from one call, flag values, and nothing at all when the call fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cliconf/config.h"
#include "cmd/kit/app.h"
#include "support/api_fixture.h"
#include "support/cli.h"
#include "support/http_server.h"

namespace {

// A write that has been accepted but not finished, shared by the tests below that need an
// operation as the answer.
const std::string kOp = support::OpText("op-1", "OPERATION_STATE_PENDING", "i-1");

// Each row runs one command against one scripted method and compares both the request sent and the
// text printed. Replies and requests are written as protobuf text, so an empty sent means a
// request with no field set. The expected JSON follows protobuf's mapping: camelCase names, unset
// fields left out, 64-bit integers as strings (size_gb 10 becomes "10") and timestamps as UTC text
// (1 second becomes 1970-01-01T00:00:01Z). List output holds just the items, so the meta of the
// volume reply does not appear.
TEST(JSONOutput, ShapesPrintTheAnswerAsJSON) {
  support::RunCallTable({
      {.argv = {"instance", "list", "-o", "json"},
       .method = "ComputeService/ListInstances",
       .reply = R"(instances { id: "i-1" name: "web" state: RESOURCE_STATE_RUNNING }
          instances { id: "i-2" })",
       .sent = "",
       .out = R"([{"id":"i-1","name":"web","state":"RESOURCE_STATE_RUNNING"},{"id":"i-2"}])"
              "\n"},
      {.argv = {"instance", "list", "--output", "json"},
       .method = "ComputeService/ListInstances",
       .reply = "",
       .sent = "",
       .out = "[]\n"},
      {.argv = {"instance", "get", "i-1", "--output=json"},
       .method = "ComputeService/GetInstance",
       .reply = R"(id: "i-1" created_at { seconds: 1 })",
       .sent = "id: \"i-1\"",
       .out = R"({"id":"i-1","createdAt":"1970-01-01T00:00:01Z"})"
              "\n"},
      {.argv = {"volume", "list", "-o", "json"},
       .method = "StorageService/ListVolumes",
       .reply = R"(volumes { id: "v-1" size_gb: 10 } meta { total: 1 })",
       .sent = "",
       .out = R"([{"id":"v-1","sizeGb":"10"}])"
              "\n"},
      {.argv = {"instance", "stop", "i-1", "-o", "json"},
       .method = "ComputeService/StopInstance",
       .reply = kOp,
       .sent = "id: \"i-1\"",
       .out = R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_PENDING"})"
              "\n"},
      {.argv = {"app", "delete", "a1", "-o", "json"},
       .method = "IamService/DeleteApp",
       .reply = "",
       .sent = "id: \"a1\"",
       .out = R"({"deleted":"a1"})"
              "\n"},
      // Commands with their own text: the answer, the operation, the updated record.
      {.argv = {"ssh-key", "create", "--name", "k", "-o", "json"},
       .method = "NetworkService/CreateSshKey",
       .reply = R"(key { id: "k-1" } private_key: "PEM")",
       .sent = "name: \"k\" type: \"ed25519\"",
       .out = R"({"key":{"id":"k-1"},"privateKey":"PEM"})"
              "\n"},
      {.argv = {"admin", "migrate", "volume", "v-1", "--to", "b", "-o", "json"},
       .method = "MigrationService/MigrateVolume",
       .reply = kOp,
       .sent = "id: \"v-1\" dest_provider: \"b\"",
       .out = R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_PENDING"})"
              "\n"},
      {.argv = {"admin", "manual-action", "resolve", "m-1", "-o", "json"},
       .method = "CatalogAdminService/ResolveManualAction",
       .reply = R"(id: "m-1" status: "resolved")",
       .sent = "id: \"m-1\"",
       .out = R"({"id":"m-1","status":"resolved"})"
              "\n"},
  });
}

// StartInstance answers with a pending operation and GetOperation with the finished one. Only the
// second may be printed, since two documents on standard output would break a script that parses
// it as one.
TEST(JSONOutput, WaitPrintsOnlyTheFinalOperation) {
  support::ApiFixture api;
  api.Reply("ComputeService/StartInstance", kOp);
  api.Reply("OperationService/GetOperation",
            support::OpText("op-1", "OPERATION_STATE_DONE", "i-1", "started"));
  support::IsolatedHome env;  // restores the environment afterwards
  // The command line has no -o, so JSON here can come only from the variable.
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
           {{"instance", "list", "-o", "yaml"},
            "invalid output format \"yaml\": use text, json, tsv or wide"},
           {{"app", "list", "--output=xml"},
            "invalid output format \"xml\": use text, json, tsv or wide"}}) {
    const auto r = api.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: " + message + "\n");
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
  EXPECT_FALSE(api.Called());
}

// -o tsv: what the text shows as tab-separated cells, no header: the values of an
// "id key=value" line in their order (an empty one an empty cell), text escaped so that a value
// is always one cell. An operation is its id, state and resource; a confirmation its value.
TEST(TSVOutput, RecordsAsLines) {
  const std::string row1 = "v-1\tda\\tta\\\\x\t20GB\tgp3\tRESOURCE_STATE_RUNNING\t\n";
  const std::string row2 = "v-2\tline\\nbreak\\x1b\t0GB\t\tRESOURCE_STATE_UNSPECIFIED\t\n";
  support::RunCallTable({
      {.argv = {"volume", "list", "-o", "tsv"},
       .method = "StorageService/ListVolumes",
       .reply = R"(volumes { id: "v-1" name: "da\tta\\x" size_gb: 20
                             state: RESOURCE_STATE_RUNNING tags { key: "k" value: "v" }
                             created_at { seconds: 1767225600 } type: "gp3" }
                   volumes { id: "v-2" name: "line\nbreak\x1b" })",
       .sent = "",
       .out = row1 + row2},
      {.argv = {"volume", "get", "v-1", "--output=tsv"},
       .method = "StorageService/GetVolume",
       .reply = R"(id: "v-1" name: "da\tta\\x" size_gb: 20 state: RESOURCE_STATE_RUNNING
                   tags { key: "k" value: "v" } created_at { seconds: 1767225600 } type: "gp3")",
       .sent = "id: \"v-1\"",
       .out = row1},
      {.argv = {"volume", "delete", "v-1", "-o", "tsv"},
       .method = "StorageService/DeleteVolume",
       .reply = R"(id: "op-1" action: "delete" state: OPERATION_STATE_PENDING)",
       .sent = "id: \"v-1\"",
       .out = "op-1\tOPERATION_STATE_PENDING\t\n"},
      {.argv = {"instance", "stop", "i-2", "-o", "tsv"},
       .method = "ComputeService/StopInstance",
       .reply = R"(id: "op-2" state: OPERATION_STATE_PENDING resource_id: "i-2")",
       .sent = "id: \"i-2\"",
       .out = "op-2\tOPERATION_STATE_PENDING\ti-2\n"},
      {.argv = {"backup-policy", "delete", "bp-1", "-o", "tsv"},
       .method = "StorageService/DeleteBackupPolicy",
       .reply = "",
       .sent = "id: \"bp-1\"",
       .out = "bp-1\n"},
      {.argv = {"instance", "list", "-o", "tsv"},
       .method = "ComputeService/ListInstances",
       .reply = R"(instances { id: "i-1" name: "web" instance_type: "c1.small" region: "local"
                               state: RESOURCE_STATE_RUNNING }
                   instances { id: "i-2" })",
       .sent = "",
       .out = "i-1\tweb\tc1.small\tlocal\tRESOURCE_STATE_RUNNING\n"
              "i-2\t\t\t\tRESOURCE_STATE_UNSPECIFIED\n"},
  });
  // With --jq, only JSON.
  support::ApiFixture api;
  const auto r = api.Run({"volume", "list", "-o", "tsv", "--jq", "."});
  EXPECT_EQ(r.err, "error: --jq filters JSON output; it cannot be used with -o tsv\n");
  EXPECT_FALSE(api.Called());
}

// --jq runs the JSON document through the jq library: strings raw, other values compact, one
// per line. A program that does not compile, or -o text beside it, fails before any call with
// nothing on standard output; an error the program raises prints no partial result.
TEST(JQ, FiltersTheDocument) {
  // The second name contains a real tab, which the .[1].name case expects back unescaped because
  // strings are printed raw.
  const std::string instances =
      R"(instances { id: "i-1" name: "web" state: RESOURCE_STATE_RUNNING }
         instances { id: "i-2" name: "db\tmain" state: RESOURCE_STATE_STOPPED })";
  // The last program yields 2 from length, nothing from empty and then null. That shows a missing
  // result prints no line, while a null result does print one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".[].id", "i-1\ni-2\n"},
      {R"(.[] | select(.state == "RESOURCE_STATE_RUNNING") | .name)", "web\n"},
      {".[1].name", "db\tmain\n"},
      {".[0] | {id, n: 1}", "{\"id\":\"i-1\",\"n\":1}\n"},
      {"length, empty, null", "2\nnull\n"},
  };
  for (const auto& [program, want] : cases) {
    SCOPED_TRACE(program);
    // A new fixture for each program, so every run has its own scripted reply and no calls from
    // earlier ones.
    support::ApiFixture api;
    api.Reply("ComputeService/ListInstances", instances);
    const auto r = api.Run({"instance", "list", "--jq", program});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }

  support::ApiFixture api;
  auto r = api.Run({"instance", "list", "--jq", ".[", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("jq: error: syntax error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("compile error"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = api.Run({"instance", "list", "--jq", ".", "-o", "text"});
  EXPECT_EQ(r.err, "error: --jq filters JSON output; it cannot be used with -o text\n");
  // Has to come before the reply below is scripted and used: it covers the syntax error and the -o
  // text conflict, and the next run does make a call.
  EXPECT_FALSE(api.Called());

  api.Reply("ComputeService/ListInstances", instances);
  // For the first id the program yields "i-1" from ascii_downcase and then fails on .x, as a
  // string has no fields. One result therefore exists when the error comes, and the empty standard
  // output shows that it was held back.
  r = api.Run({"instance", "list", "--jq", ".[] | .id | ascii_downcase, .x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: jq: error: Cannot index string with string \"x\"\n");
  EXPECT_EQ(r.out, "");
}

// Programs that stop early end as jq ends: module directives find no module (the library used
// to abort the process), halt_error prints its message and exits with its status, and after a
// write the operation is still named on standard error.
TEST(JQ, ModulesAndHaltsEndAsJqDoes) {
  // These cases go through the real binary because the exit status and a program that halts the
  // process are what is being tested.
  support::ApiFixture api;
  api.server.AllowUnused();
  api.Reply("ComputeService/ListInstances", R"(instances { id: "i-1" name: "web" })");
  api.Reply("ComputeService/CreateInstance", kOp);
  support::IsolatedHome home;
  // The address and token come from the environment, so the empty home needs no login.
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};
  // One run of the binary, with the exact exit status and the exact text of both streams.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Unlike a raised error, a halt keeps what came before it: .[0].id prints i-1 and then
  // halt_error ends the run. Its status is 5 unless the program gives one, as in halt_error(3),
  // and plain halt ends with 0. A string message is written raw and an object as JSON. In the
  // create case the operation line precedes the message, so the operation id is not lost although
  // the program selects only resourceId.
  const std::vector<Case> cases = {
      {{"instance", "list", "--jq", R"(include "x"; .)"},
       1,
       "",
       "error: jq: error: module not found: x\n\njq: 1 compile error\n"},
      {{"instance", "list", "--jq", R"(import "x" as y; .)"},
       1,
       "",
       "error: jq: error: module not found: x\n\njq: 1 compile error\n"},
      {{"instance", "list", "--jq", R"("stop"|halt_error(3))"}, 3, "", "stop\n"},
      {{"instance", "list", "--jq", R"(.[0].id, (.[0]|halt_error))"},
       5,
       "i-1\n",
       "{\"id\":\"i-1\",\"name\":\"web\"}\n"},
      {{"instance", "list", "--jq", R"(.[0].id, halt)"}, 0, "i-1\n", ""},
      {{"instance", "create", "--name", "web", "--jq", ".resourceId|halt_error"},
       5,
       "",
       "operation op-1 (OPERATION_STATE_PENDING) resource=i-1\ni-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = support::RunBinary(c.args, home.Path(), env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Counted over all cases: only the create case sends this request, and a halt after the write
  // must not lead to a second one.
  EXPECT_EQ(api.Requests("ComputeService/CreateInstance").size(), 1u);
}

// Every command that reads or changes something prints JSON: each asks for the output format
// before it calls anything (the format then prints its answer as one document). Run here with
// -o json against clients that cannot be made, no runnable command of the tree as built may
// ask for a client before it has asked for the format; only the built-in help and completion
// commands (added when the program runs) do not print JSON.
TEST(JSONOutput, EveryRunnableCommandPrintsJSON) {
  std::ostringstream sink;
  std::vector<std::string> missing;
  const cmd::App* running_app = nullptr;
  const auto asked_first = [&] {
    if (running_app != nullptr && running_app->running != nullptr && !running_app->format_asked) {
      missing.push_back(running_app->running->CommandPath());
    }
  };
  auto root = cmd::NewRootWithREST(
      sink,
      [&]() -> cmd::ClientCall {
        asked_first();
        throw orbelin::Error("no client here");
      },
      [&]() -> std::shared_ptr<rest::Client> {
        asked_first();
        throw orbelin::Error("no client here");
      });
  root->SetErr(&sink);
  cmd::App& app = cmd::AppOf(*root);
  running_app = &app;
  std::istringstream no_input;
  app.in = &no_input;
  app.err = &sink;
  std::vector<std::pair<std::vector<std::string>, cli::Command*>> runnable;
  std::vector<std::pair<std::vector<std::string>, cli::Command*>> todo = {{{}, root.get()}};
  while (!todo.empty()) {
    auto [path, c] = todo.back();
    todo.pop_back();
    for (const auto& child : c->Commands()) {
      auto next = path;
      next.push_back(child->Name());
      todo.emplace_back(next, child.get());
    }
    if (c->Runnable()) runnable.emplace_back(path, c);
  }
  size_t dialled = 0;
  for (const auto& [path, c] : runnable) {
    // As many arguments as the command takes: each count its check may let through.
    for (int n = 0; n <= 3; ++n) {
      std::vector<std::string> args = path;
      for (int i = 0; i < n; ++i) args.push_back("x" + std::to_string(i));
      args.insert(args.end(), {"-o", "json"});
      if (c->Flags().Lookup("yes") != nullptr) args.push_back("--yes");
      app.running = nullptr;
      const size_t before = missing.size();
      try {
        root->Execute(args);
      } catch (...) {
      }
      if (app.running == c && sink.str().find("no client here") != std::string::npos) ++dialled;
      sink.str("");
      root->ResetFlags();
      if (missing.size() > before) break;
    }
  }
  EXPECT_GT(runnable.size(), 100u);
  EXPECT_GT(dialled, 100u) << "the commands reached the point where they call";
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(JSONOutput, AppTreeWithDepthAndTheAppCommands) {
  support::ApiFixture api;
  // The child is sent before its parent, and one app names itself as its parent. The output must
  // still put r before c, give c depth 1, and show s once at depth 0 without following its parent
  // link in a circle.
  api.Reply("IamService/ListApps", R"(apps { id: "c" name: "child" parent_id: "r" }
                                      apps { id: "r" name: "root" }
                                      apps { id: "s" name: "self" parent_id: "s" })");
  auto r = api.Run({"app", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as parsed values, so the order of keys within an object does not matter, while the
  // order of the apps in the array does.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"([
      {"id":"r","name":"root","depth":0},
      {"id":"c","name":"child","parentId":"r","depth":1},
      {"id":"s","name":"self","parentId":"s","depth":0}])"));

  api.Reply("IamService/UpdateApp", R"(id: "c" name: "kid")");
  r = api.Run({"app", "update", "c", "--name", "kid", "-o", "json"});
  EXPECT_EQ(r.out, R"({"id":"c","name":"kid"})"
                   "\n");

  // Must exist before app use runs, because that command stores its choice in the configuration,
  // which cliconf::Load reads back below.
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
  EXPECT_EQ(
      r.err,
      R"({"error":{"code":"Unknown","message":"not signed in; run orbelin login","status":0,"request_id":"","in_doubt":false,"retryable":false,"hint":""}})"
      "\n");
}

// Runs the hidden __complete command that the shell scripts call. Its output is one candidate per
// line, with a tab and a description where there is one, followed by a line with a colon and a
// number.
TEST(Completion, IdsAndFlagValuesFromOneCall) {
  // One completion request, the list method it should call with the scripted reply, and the exact
  // output.
  struct Case {
    std::vector<std::string> words;  // after "__complete"; the last is the word being completed
    std::string method, reply, out;
  };
  // Candidates are filtered by what is already typed: with i-1 the reply's i-2 is dropped, and
  // with --type=c1 so is m1.large. In that form the candidate repeats --type=, since the shell
  // replaces the whole word. The description is normally the name, for a floating IP the address,
  // and it is left out when it is missing or equal to the id, as for c1.small. A flag's value
  // decides the list by itself: volume attach asks for instances after --instance.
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
  // Shared by all the quiet cases and given no replies, so the check after the loop shows that
  // none of them reached the API.
  support::ApiFixture api;
  for (const auto& [words, out] : quiet) {
    std::vector<std::string> argv = {"__complete"};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_EQ(api.Run(argv).out, out);
  }
  EXPECT_FALSE(api.Called());
}

// A completion that fails must look like one with no candidates: status 0 and only the closing
// line, because any other text would end up among the shell's suggestions.
TEST(Completion, FailuresOfferNothingAndServicesComeFromTheAppInForce) {
  support::ApiFixture api;
  api.Fail("ComputeService/ListInstances", grpc::StatusCode::UNAVAILABLE, "down");
  auto r = api.Run({"__complete", "instance", "get", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":4\n") << "no error reaches the shell";

  // Services are listed over REST, not gRPC, so these runs pass a null gRPC factory and a client
  // for a fake HTTP server.
  support::FakeHttpServer rest;
  rest.Script("GET", "/v1/paas", {200, R"({"services":[{"id":"s1","name":"front"}]})"});
  // Captures the server by reference; it is declared before the factory and outlives every run
  // that uses it.
  const cmd::RESTFunc factory = [&rest] {
    return rest::Client::New(rest.Base(), [](const net::Context&) { return std::string("tok"); });
  };
  r = support::RunCli({"__complete", "service", "logs", "--app", "a7", ""}, nullptr, factory);
  EXPECT_EQ(r.out, "s1\tfront\n:4\n");
  // The app typed on the line being completed has to reach the request, or the shell would offer
  // the services of a different app.
  EXPECT_EQ(rest.Requests().back().Header("x-orbelin-app"), "a7");
  // The REST counterpart of the gRPC failure above: a 500 answer also leaves nothing but the
  // closing line.
  support::FakeHttpServer broken;
  broken.Script("GET", "/v1/paas", {500, "{}"});
  r = support::RunCli({"__complete", "service", "logs", "--app", "a7", ""}, nullptr, [&broken] {
    return rest::Client::New(broken.Base(), [](const net::Context&) { return std::string("t"); });
  });
  EXPECT_EQ(r.out, ":4\n");
}

}  // namespace

namespace {

// -o json (or ORBELIN_OUTPUT=json): a failure is one JSON object on standard error a
// script can branch on, standard output stays empty, the status stays 1.
TEST(JSONErrors, OneObjectWithTheCode) {
  struct Case {
    grpc::StatusCode code;
    std::vector<std::string> argv;
    std::string object;
  };
  const std::vector<Case> cases = {
      {grpc::StatusCode::NOT_FOUND,
       {"volume", "get", "v-9", "-o", "json"},
       R"({"error":{"code":"NotFound","message":"rpc error: code = NotFound desc = no v-9","status":404,"request_id":"","in_doubt":false,"retryable":false,"hint":""}})"},
      {grpc::StatusCode::PERMISSION_DENIED,
       {"volume", "get", "v-9", "-o", "json", "--jq", ".id"},
       R"({"error":{"code":"PermissionDenied","message":"rpc error: code = PermissionDenied desc = no v-9","status":403,"request_id":"","in_doubt":false,"retryable":false,"hint":""}})"},
      {grpc::StatusCode::UNAUTHENTICATED,
       {"volume", "get", "v-9", "-o", "json"},
       R"({"error":{"code":"Unauthenticated","message":"rpc error: code = Unauthenticated desc = no v-9","status":401,"request_id":"","in_doubt":false,"retryable":false,"hint":"the session was refused; sign in again with: orbelin login"}})"},
      {grpc::StatusCode::UNAVAILABLE,
       {"volume", "delete", "v-9", "--yes", "-o", "json"},
       R"({"error":{"code":"Unavailable","message":"rpc error: code = Unavailable desc = no v-9","status":503,"request_id":"","in_doubt":true,"retryable":false,"hint":"the request may have reached the server; check with orbelin operation list before retrying"}})"},
  };
  for (const Case& c : cases) {
    support::ApiFixture api;
    api.Fail(c.argv[1] == "get" ? "StorageService/GetVolume" : "StorageService/DeleteVolume",
             c.code, "no v-9");
    api.server.AllowUnused();
    const auto r = api.Run(c.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.object + "\n") << c.argv[1];
  }
  // Without -o json, the line as always.
  support::ApiFixture api;
  api.Fail("StorageService/GetVolume", grpc::StatusCode::NOT_FOUND, "no v-9");
  api.server.AllowUnused();
  EXPECT_EQ(api.Run({"volume", "get", "v-9"}).err,
            "error: rpc error: code = NotFound desc = no v-9\n");
}

}  // namespace

namespace {

// orbelin-core builds only the group the words name: found as the command line is, so a flag's
// value that names another group leads nowhere wrong, and words that name none (a mistake,
// asked for as JSON) meet the whole tree, suggestions included.
TEST(CoreTree, TheGroupTheWordsNameWhateverTheFlagsSay) {
  support::ApiFixture api;
  api.Reply("StorageService/ListVolumes", R"(volumes { id: "vol-1" name: "data" })");
  api.server.AllowUnused();
  support::IsolatedHome home;
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};
  auto r = support::RunBinary({"--app", "instance", "volume", "list"}, home.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("vol-1  name=data", 0), 0u) << r.out;
  r = support::RunBinary({"-o", "json", "instanse", "list"}, home.Path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"(Did you mean this?\n\tinstance\n)"), std::string::npos) << r.err;
}

}  // namespace
