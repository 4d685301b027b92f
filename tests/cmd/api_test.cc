/*
 * Runs the api command from its arguments to its output against fake servers. An argument starting
 * with / is a REST path; others name a gRPC procedure. Procedure tests script their replies on an
 * ApiFixture before running the command, then look at the status, the printed text and the
 * recorded calls. REST tests hand RunCli a factory that builds a client for a FakeHttpServer,
 * whose recorded requests show what was sent, or that nothing was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orbelinsdk/client.h"
#include "support/api_fixture.h"
#include "support/cli.h"
#include "support/http_server.h"
#include "wire/contract.h"

namespace {

using support::ApiFixture;

// Leaves out the package: orbelin.v1.StorageService/GetVolume becomes StorageService/GetVolume,
// the shorter spelling the command accepts.
std::string ShortName(const google::protobuf::MethodDescriptor* m) {
  return m->service()->name() + "/" + m->name();
}

// Every procedure of the contract is reachable by name, with the metadata every command sends.
TEST(Api, ReachesEveryProcedureWithTheSessionAndApp) {
  const auto procedures = wire::Procedures();
  // A floor on the count, so that an empty or shrunken list cannot let the loops below pass
  // without testing much.
  ASSERT_GE(procedures.size(), 131u);
  ApiFixture api;
  // The replies are empty messages, scripted for the whole contract before the first command runs.
  for (const auto* m : procedures) api.Reply(ShortName(m));
  for (size_t i = 0; i < procedures.size(); ++i) {
    const auto* m = procedures[i];
    // Both spellings, and --app on every other call.
    std::vector<std::string> argv = {"api", i % 2 == 0 ? ShortName(m) : m->full_name()};
    // Replaces the name set above, because full_name() joins service and method with a dot while
    // the command wants a slash. Even rounds use the short spelling, odd ones the one with the
    // package.
    argv.back() = i % 2 == 0 ? ShortName(m) : m->service()->full_name() + "/" + m->name();
    if (i % 2 == 1) argv.insert(argv.end(), {"--app", "a1"});
    auto r = api.Run(argv);
    ASSERT_EQ(r.status, 0) << argv[1] << ": " << r.err;
    // An empty answer prints as an empty object or an empty list, depending on the procedure.
    EXPECT_TRUE(r.out == "{}\n" || r.out == "[]\n") << argv[1] << ": " << r.out;
  }
  for (size_t i = 0; i < procedures.size(); ++i) {
    const auto* m = procedures[i];
    // Looked up by the full path, so both spellings must have led to the same procedure, and
    // exactly once.
    const auto calls = api.server.Calls("/" + m->service()->full_name() + "/" + m->name());
    ASSERT_EQ(calls.size(), 1u) << m->full_name();
    EXPECT_EQ(calls[0].Meta("authorization"), "Bearer tok");
    // Odd rounds passed --app a1; the others must fall back to the configured app, app_conf.
    EXPECT_EQ(calls[0].Meta("x-orbelin-app"), i % 2 == 1 ? "a1" : "app_conf");
  }
  api.Verify();
}

TEST(Api, BuildsTheRequestFromInputAndFields) {
  support::TempDir dir;
  const std::string input = dir.Path() + "/req.json";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command reads it.
  std::ofstream(input) << R"({"volume": {"name": "from-input", "sizeGb": 5, "type": "ssd"}})";
  // In each row, sent is the expected request and reply the scripted answer, both in protobuf text
  // format. The second row shows that flags merge field by field: size_gb goes from 5 to 8, while
  // the name and type from the input file survive.
  support::RunCallTable(
      {
          {.argv = {"api", "StorageService/CreateVolume", "--field", "volume.name=data", "--field",
                    "volume.size_gb=20", "--field", "volume.tags.env=prod", "--field",
                    "volume.encrypted=true", "--field", "volume.state=RESOURCE_STATE_RUNNING"},
           .method = "CreateVolume",
           .reply = R"(id: "op-1")",
           .sent =
               R"(volume { name: "data" size_gb: 20 state: RESOURCE_STATE_RUNNING tags { key: "env" value: "prod" } encrypted: true })",
           .out = "{\"id\":\"op-1\"}\n"},
          // --field wins over --input; JSON names work too.
          {.argv = {"api", "orbelin.v1.StorageService/CreateVolume", "--input", input, "--field",
                    "volume.sizeGb=8"},
           .method = "CreateVolume",
           .reply = "",
           .sent = R"(volume { name: "from-input" size_gb: 8 type: "ssd" })",
           .out = "{}\n"},
          // Dotted keys reach nested messages; a list answer prints whole, its next page token
          // included, and no further page is asked for.
          {.argv = {"api", "StorageService/ListVolumes", "--field", "page.page_size=10"},
           .method = "ListVolumes",
           .reply = R"(volumes { id: "vol-1" } meta { next_page_token: "n2" })",
           .sent = "page { page_size: 10 }",
           .out = "{\"volumes\":[{\"id\":\"vol-1\"}],\"meta\":{\"nextPageToken\":\"n2\"}}\n"},
      },
      "StorageService/");
}

TEST(Api, RefusesUnknownNamesAndBadValuesBeforeAnyCall) {
  // Each row pairs the arguments with the message expected between "error: " and the final line
  // feed. Unknown names come with a suggestion on a tab-indented line, and a bad field is reported
  // with the message type it was looked up in.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"api", "StorageService/GetVolum"},
       "unknown procedure \"StorageService/GetVolum\"\n\nDid you mean this?\n"
       "\tStorageService/GetVolume"},
      {{"api", "GetVolume"},
       "unknown procedure \"GetVolume\"\n\nDid you mean this?\n\tStorageService/GetVolume"},
      {{"api", "StorageService/GetVolume", "--field", "idd=vol-1"},
       "unknown field \"idd\" in orbelin.v1.GetVolumeRequest\n\nDid you mean this?\n\tid"},
      {{"api", "StorageService/ListVolumes", "--field", "page.size=1"},
       "unknown field \"page.size\" in orbelin.v1.PageRequest\n\nDid you mean this?\n\tpage_size"},
      {{"api", "StorageService/CreateVolume", "--field", "volume.size_gb=big"},
       "--field volume.size_gb: \"big\": strconv.ParseInt: parsing \"big\": invalid syntax"},
      {{"api", "StorageService/CreateVolume", "--field", "volume.state=UP"},
       "--field volume.state: \"UP\": not a value of orbelin.v1.ResourceState"},
      {{"api", "StorageService/GetVolume", "--field", "id"}, "--field \"id\" is not key=value"},
      {{"api", "StorageService/GetVolume", "--method", "POST"},
       "--method is for REST paths (arguments starting with /)"},
      {{"api", "/v1/paas", "--field", "a=b"},
       "--field is for procedures; give a REST body with --input"},
      {{"api", "/v1/paas x"}, "path \"/v1/paas x\" holds spaces or control characters"},
  };
  for (const auto& [argv, want] : cases) {
    SCOPED_TRACE(argv[1]);
    // A fixture for each case, so that Called() speaks of this command alone.
    ApiFixture api;
    auto r = api.Run(argv);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so an extra line would fail as well.
    EXPECT_EQ(r.err, "error: " + want + "\n");
    EXPECT_FALSE(api.Called());
  }
}

// --jq and -o apply to the answer as to any command's: a list procedure's document is its list;
// without them the whole answer stays as it was.
TEST(Api, FiltersAndFormatsLikeEveryCommand) {
  // The second instance has no state on purpose: tsv prints it as RESOURCE_STATE_UNSPECIFIED,
  // while the JSON answer leaves the member out.
  const std::string list = R"(instances { id: "i-1" name: "web" state: RESOURCE_STATE_RUNNING } )"
                           R"(instances { id: "i-2" name: "db" } meta { total: 2 })";
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // The filter .[].name fits only if the document is the bare list; on the whole answer it would
  // step through "instances" and "meta" instead. The last row has neither flag and keeps both
  // members.
  const std::vector<Case> cases = {
      {{"api", "ComputeService/ListInstances", "--jq", ".[].name"}, "web\ndb\n"},
      {{"api", "ComputeService/ListInstances", "-o", "json", "--jq", "length"}, "2\n"},
      {{"api", "ComputeService/ListInstances", "-o", "tsv"},
       "i-1\tweb\t\t\t\t\t\tRESOURCE_STATE_RUNNING\t\t\t\tfalse\t\t\t\t\t\t\t\t\t\t\n"
       "i-2\tdb\t\t\t\t\t\tRESOURCE_STATE_UNSPECIFIED\t\t\t\tfalse\t\t\t\t\t\t\t\t\t\t\n"},
      {{"api", "ComputeService/ListInstances"},
       R"({"instances":[{"id":"i-1","name":"web","state":"RESOURCE_STATE_RUNNING"},{"id":"i-2","name":"db"}],"meta":{"total":2}})"
       "\n"},
  };
  for (const Case& c : cases) {
    ApiFixture api;
    api.Reply("ComputeService/ListInstances", list);
    const auto r = api.Run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
  // The answer of a procedure that returns a single object is the document itself, so .name
  // applies to it directly.
  ApiFixture api;
  api.Reply("ComputeService/GetInstance", R"(id: "i-1" name: "web")");
  EXPECT_EQ(
      api.Run({"api", "ComputeService/GetInstance", "--field", "id=i-1", "--jq", ".name"}).out,
      "web\n");
}

TEST(Api, ServerRefusalIsTheError) {
  ApiFixture api;
  api.Fail("StorageService/GetVolume", grpc::StatusCode::NOT_FOUND, "volume vol-9 not found");
  auto r = api.Run({"api", "StorageService/GetVolume", "--field", "id=vol-9"});
  EXPECT_EQ(r.status, 1);
  // The status is printed as NotFound, not in the NOT_FOUND spelling of the C++ enum, and the
  // server's message follows unchanged.
  EXPECT_EQ(r.err, "error: rpc error: code = NotFound desc = volume vol-9 not found\n");
  api.Verify();
}

TEST(Api, MethodsAreTokensAndAnswersAreWhole) {
  support::FakeHttpServer server;
  // Ten bytes over the limit, so an answer cut off at the bound would be noticed.
  server.Script("GET", "/big", {200, std::string(rest::kMaxAnswer + 10, 'x'), "text/plain"});
  // The factory holds the server by reference, so the server must outlive each run that uses it.
  // The null second argument means no token source is given.
  const cmd::RESTFunc rest = [&server] { return rest::Client::New(server.Base(), nullptr); };
  // A space or line break in the method would alter the request line or add a header to it. GET1
  // shows that the rule is letters only and not merely the absence of separators.
  for (const std::string method : {"GET\r\nX-Evil: 1", "GET /other", "DEL ETE", "PO\nST", "GET1"}) {
    const auto r = support::RunCli({"api", "/v1/paas", "--method", method}, nullptr, rest);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not an HTTP method (letters only)"), std::string::npos) << r.err;
  }
  // The refusals above have to happen before a connection is used, so no request may have been
  // recorded.
  EXPECT_TRUE(server.Requests().empty());
  // Past the bound: an error, and nothing of the answer on standard output.
  const auto big = support::RunCli({"api", "/big"}, nullptr, rest);
  EXPECT_EQ(big.status, 1);
  // Equality matters here: a single x of the answer ahead of the message would fail it.
  EXPECT_EQ(big.out, "Error: the answer to GET /big is larger than 16 MiB\n");
}

TEST(Api, RestPathsCarryTheTokenAndApp) {
  support::FakeHttpServer server;
  server.Script("GET", "/v1/paas", {200, R"({"apps":[{"id":"svc-web","name":"web"}]})"});
  server.Script("POST", "/api/paas/svc-web/rename", {200, ""});
  server.Script("DELETE", "/v1/paas/svc-old", {404, R"({"error":"no such app"})"});
  // The token source returns the bare token; the "Bearer " prefix expected below is added on the
  // way out.
  const cmd::RESTFunc rest = [&server] {
    return rest::Client::New(server.Base(),
                             [](const net::Context&) { return std::string("secret-token"); });
  };
  auto r = support::RunCli({"api", "/v1/paas", "--app", "app_1"}, nullptr, rest);
  EXPECT_EQ(r.status, 0) << r.err;
  // The scripted body has no line feed at its end; the command adds one.
  EXPECT_EQ(r.out, R"({"apps":[{"id":"svc-web","name":"web"}]})"
                   "\n");

  // An input of "-" reads from app.in, which the hook points at this stream, so it must stay alive
  // during the run. No --method is given, yet the request goes out as a POST because there is a
  // body.
  std::istringstream body(R"({"name":"shop"})");
  r = support::RunCli({"api", "/api/paas/svc-web/rename", "--input", "-"}, nullptr, rest,
                      [&body](cmd::App& app) { app.in = &body; });
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty answer prints nothing at all, not even a line feed.
  EXPECT_EQ(r.out, "");

  // The lower-case method has to reach the server as DELETE to match the scripted route.
  r = support::RunCli({"api", "/v1/paas/svc-old", "--method", "delete"}, nullptr, rest);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such app"), std::string::npos) << r.err;
  // The request carried the token, but the error built from the refusal must not show it.
  EXPECT_EQ(r.err.find("secret-token"), std::string::npos);

  const auto sent = server.Requests();
  // An ASSERT, because the lines below index into the list, which follows the order of the three
  // runs.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer secret-token");
  EXPECT_EQ(sent[0].Header("x-orbelin-app"), "app_1");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, R"({"name":"shop"})");
  server.Verify();
}

}  // namespace
