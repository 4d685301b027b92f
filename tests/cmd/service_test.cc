/*
 * Checks the service and tenant commands from the command line down to the HTTP requests they
 * send. Two tests call the text helpers directly. The others script replies on a loopback server,
 * run the CLI in a subprocess-free style call, and compare exit status, output and recorded
 * requests. Replies must be scripted before the run that needs them, and a server keeps its
 * replies and request log across the runs of one test. Text output is compared byte for byte, JSON
 * output after parsing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/kit/output.h"
#include "support/api_fixture.h"
#include "support/cli.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;

// Pins the string helpers that shape table cells and error lines, mostly through inputs at the
// edge of a rule. The table tests below depend on the same rules, so changing a helper here also
// changes the expected command output there.
TEST(ServiceText, PureHelpers) {
  EXPECT_EQ(cmd::dash(""), "-");
  EXPECT_EQ(cmd::dash("x"), "x");
  EXPECT_EQ(cmd::firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(cmd::firstNonEmpty({"", ""}), "");
  // The two lengths sit on either side of the limit: 80 characters pass through untouched, and 81
  // are cut.
  const std::string s80(80, 'a'), s81(81, 'b');
  EXPECT_EQ(cmd::clip(s80, 80), s80);
  // The limit counts the ellipsis as one character. The 81 letters become 79 plus the ellipsis,
  // which is 80 characters on screen but 82 bytes, because the ellipsis takes three bytes in
  // UTF-8.
  EXPECT_EQ(cmd::clip(s81, 80), std::string(79, 'b') + "\xE2\x80\xA6");
  // Each run of spaces, tabs and line ends becomes one space, and both ends are trimmed, so a
  // multi-line message fits in a table row.
  EXPECT_EQ(cmd::oneLine("  a\n b\t\tc  \r\n"), "a b c");
  // The RESOURCE_STATE_ prefix is dropped only at the start of the value. The last case has it in
  // the middle and is merely lowercased, and a value without the prefix is lowercased too.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"RESOURCE_STATE_RUNNING", "running"},
      {"RESOURCE_STATE_PENDING_MANUAL_ACTION", "pending_manual_action"},
      {"Crashing", "crashing"},
      {"", ""},
      {"X_RESOURCE_STATE_RUNNING", "x_resource_state_running"},
  };
  for (const auto& [in, want] : states) EXPECT_EQ(cmd::shortState(in), want);
  // A first line that is just "Why:" is a heading and is passed over, and the bullet mark of the
  // next line is removed. When text follows "Why:" on the same line, as in the third case, that
  // line is itself the summary.
  EXPECT_EQ(cmd::summaryLine("Why:\n- image pull failed\n- retrying"), "image pull failed");
  EXPECT_EQ(cmd::summaryLine("  deployed 3 containers\nall healthy"), "deployed 3 containers");
  EXPECT_EQ(cmd::summaryLine("Why: inline\nsecond"), "Why: inline");
  // Names come back in file order with duplicates kept, hence A twice. A leading "export " and the
  // spaces around a name are dropped. The comment line, C without an equals sign, and the line
  // with an empty name yield nothing.
  EXPECT_EQ(cmd::envKeys("export A=1\n# B=2\nC\n =3\nD = 4\r\nA=5"),
            (std::vector<std::string>{"A", "D", "A"}));
}

// Covers the unit steps of an age: seconds below a minute, minutes below an hour, hours below two
// days, then a date.
TEST(ServiceText, Age) {
  // One reading of the clock serves as both the base of the timestamps and the reference passed
  // in, so the time the test takes cannot shift a result.
  const auto now = std::chrono::system_clock::now();
  // Seconds are rounded to the nearest before a unit is chosen: 59.4 s gives 59s, while 59.6 s
  // becomes 60 s and so 1m. Larger units are cut, not rounded: 3599 s is 59m, and 47 h 59 min is
  // 47h. A time in the future stays in seconds however far off it is, so two hours ahead gives
  // -7200s.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {0ms, "0s"},   {59400ms, "59s"},     {59600ms, "1m"}, {3599s, "59m"},
      {3600s, "1h"}, {47h + 59min, "47h"}, {-5s, "-5s"},    {-2h, "-7200s"},
  };
  for (const auto& [ago, want] : cases) EXPECT_EQ(cmd::age(now - ago, now), want);
  EXPECT_EQ(cmd::age(std::nullopt, now), "-");
  // From 48 hours on a date is printed. Its value depends on the day of the run, so only its
  // ten-character length, as in 2024-03-05, is checked.
  EXPECT_EQ(cmd::age(now - 48h, now).size(), 10u) << "a date";
}

// The REST API on loopback, with canned answers per path.
struct Api {
  support::FakeHttpServer server;
  // Each call points a new factory at the same server, so scripted replies and recorded requests
  // carry over from one run to the next. Tests with several runs therefore look at the last
  // request or compare counts.
  support::CliResult Run(const std::vector<std::string>& args) {
    return support::RunCli(args, nullptr, support::RESTFactory(server.Base()));
  }
};

// Three apps under two tenants. The current tenant is t2, the second in the list, so a test can
// tell the current one from the first. Table tests rely on the order of the apps (web, api, blog)
// and on the counts, 2 for t1 and 1 for t2.
const std::string kMe = R"({"id":"u1","tenant":"t2","tenants":[
  {"id":"t1","name":"Acme","kind":"org","apps":[{"id":"a1","name":"web"},{"id":"a2","name":"api"}]},
  {"id":"t2","name":"Beta","kind":"personal","apps":[{"id":"b1","name":"blog"}]}]})";

// One app that refuses access must not hide the services of the others: their rows are printed,
// the failure is named below them, and the exit status is still 1.
TEST(Service, ListAcrossAppsContinuesPastFailures) {
  Api api;
  api.server.Script("GET", "/api/auth/me", {200, kMe});
  // The apps are fetched side by side; rows and failures still come in app order.
  api.server.ScriptApp(
      "GET", "/v1/paas", "a1",
      {200,
       R"({"services":[{"id":"s1","name":"front","kind":"web","state":"RESOURCE_STATE_RUNNING"}]})"});
  // The middle app fails, so the rows expected below come from the apps before and after it.
  api.server.ScriptApp("GET", "/v1/paas", "a2", {403, R"({"error":"no access to app a2"})"});
  api.server.ScriptApp(
      "GET", "/v1/paas", "b1",
      {200, R"({"services":[{"id":"s3","name":"db","kind":"pg","state":"Crashing"}]})"});
  auto r = api.Run({"service", "list"});
  EXPECT_EQ(r.status, 1);
  // The APP and TENANT cells hold names looked up in the user's list, since the service records
  // carry neither. The failure likewise names the app as api, not a2.
  EXPECT_EQ(r.out,
            "ID  NAME   KIND  STATE     APP   TENANT\n"
            "s1  front  web   running   web   Acme\n"
            "s3  db     pg    crashing  blog  Beta\n"
            "Error: some apps could not be listed:\n  api: no access to app a2 (403)\n");
  std::vector<std::string> apps;
  for (const auto& q : api.server.Requests("GET", "/v1/paas"))
    apps.push_back(q.Header("x-orbelin-app"));
  // Parallel requests may reach the server in any order, so the ids are sorted before comparing.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"a1", "a2", "b1"}));

  // --app: that app alone, named as the full list names it; an app the user's list does not
  // hold keeps its id and no tenant.
  r = api.Run({"svc", "list", "--app", "b1"});
  // The reply for a2 is still a 403, but the run succeeds because b1 is the only app asked.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  NAME  KIND  STATE     APP   TENANT\ns3  db    pg    crashing  blog  Beta\n");
  EXPECT_EQ(api.server.Requests("GET", "/v1/paas").back().Header("x-orbelin-app"), "b1");
  // A separate server gives this case a user with no tenants, so the app id X cannot be found in
  // the list.
  Api one;
  one.server.Script("GET", "/api/auth/me", {200, R"({"id":"u1","tenants":[]})"});
  one.server.Script("GET", "/v1/paas", {200, R"({"services":[]})"});
  r = one.Run({"svc", "list", "--app", "X"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty service list still prints its header, unlike pods and events, which print a "no ..."
  // line instead.
  EXPECT_EQ(r.out, "ID  NAME  KIND  STATE  APP  TENANT\n");
  EXPECT_EQ(one.server.Requests().back().Header("x-orbelin-app"), "X");
  EXPECT_EQ(one.Run({"service", "list", "extra"}).err,
            "error: unknown command \"extra\" for \"orbelin service list\"\n");
}

// The reply holds two passwords, the compose text and a webhook address. The output may show that
// such settings exist but not their values.
TEST(Service, GetPrintsTheWorkloadWithoutSecrets) {
  Api api;
  api.server.Script("GET", "/api/paas/s1/workload", {200, R"({
    "service":{"id":"s1","name":"front","kind":"compose","app":"a1","tenant":"t1"},
    "workload":{"mode":"compose","image":"nginx:1","registryUrl":"reg.example.com",
      "registryPassword":"hunter2","env":"export A=1\n# B\nPASSWORD=hunter3\n",
      "compose":"services: {}","domains":[{"host":"x.example.com","port":8080,"https":true},
      {"host":"y.example.com","path":"/api","port":3000,"service":"backend"}]},
    "containers":[{"name":"app","image":"nginx:1"},{"name":"sidecar","image":"envoy:2"}],
    "webhookUrl":"https://hooks.example.com/secret","publicIp":"203.0.113.5"})"});
  auto r = api.Run({"service", "get", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "service  s1 (front)\n"
            "kind     compose\n"
            "app      a1\n"
            "tenant   t1\n"
            "mode     compose\n"
            "image    nginx:1\n"
            "registry reg.example.com (user -)\n"
            "cluster  203.0.113.5\n"
            "webhook  on\n"
            "\ncontainers\n"
            "  app      nginx:1\n"
            "  sidecar  envoy:2\n"
            "\ndomains\n"
            "  https://x.example.com/    -> app:8080\n"
            "  http://y.example.com/api  -> backend:3000\n"
            "\nenvironment (names only)\n  A\n  PASSWORD\n");
  // Both passwords begin with "hunter", so one search covers them. The search would still fail if
  // someone updated the expected text above to match output that leaks a value.
  EXPECT_EQ(r.out.find("hunter"), std::string::npos);
  EXPECT_EQ(r.out.find("hooks.example.com"), std::string::npos);
}

// The REST commands as a table: the command line, the answers, the request and the output.
TEST(Service, CommandsAsATable) {
  // Deployment times are compared as wall-clock text, so the zone is fixed before the commands
  // run, and tzset makes the C library take up the new value. The reply's 14:07:59Z is expected as
  // 14:07, with the seconds cut.
  setenv("TZ", "UTC", 1);
  tzset();
  // p2 has no cpu or memory, which print as "-", and its message goes below the table with its
  // line break kept.
  const std::string pods = R"({"pods":[
    {"name":"p1","phase":"Running","ready":true,"restarts":0,"cpu":"5m","memory":"20Mi"},
    {"name":"p2","phase":"Pending","ready":false,"restarts":3,"reason":"ImagePullBackOff",
     "message":"pull failed:\nnot found"}]})";
  // With --warnings only the first event is left: the filter compares case, so the lowercase
  // "warning" is dropped as well. The request carries no query for it, so the filtering happens in
  // the client.
  const std::string events = R"({"events":[
    {"type":"Warning","reason":"BackOff","object":"pod/p2","message":"Back-off\n  restarting","count":4},
    {"type":"Normal","reason":"Pulled","object":"pod/p1","message":"ok","count":1},
    {"type":"warning","reason":"x","object":"y","message":"z","count":1}]})";
  // The summary joins a "Why:" heading, a bullet of 90 letters and a second bullet. The table cell
  // takes the first bullet and clips it to 79 letters plus the ellipsis.
  const std::string deployments = R"({"deployments":[
    {"id":"d1","role":"deploy","status":"failed","createdAt":"2024-03-05T14:07:59Z",
     "summary":"Why:\n- )" + std::string(90, 'x') +
                                  R"(\n- more"}]})";
  // Log rows show that the tail defaults to 200, that --tail 0 leaves the parameter out, and that
  // a line end is added only to non-empty text lacking one. A service name is sent as typed, while
  // a tenant name is trimmed first, and an id with a slash is escaped in the path. In the second
  // tenant listing, zz matches no tenant, so no row is starred, and a null app list counts as 0.
  support::RunRESTTable({
      {.argv = {"service", "pods", "s1", "--container", "web"},
       .answers = {{"GET /api/paas/s1/pods", {200, pods}}},
       .sent = "GET /api/paas/s1/pods?container=web",
       .out = "NAME  PHASE    READY  RESTARTS  REASON            CPU  MEMORY\n"
              "p1    Running  yes    0         -                 5m   20Mi\n"
              "p2    Pending  no     3         ImagePullBackOff  -    -\n"
              "\np2: pull failed:\nnot found\n"},
      {.argv = {"service", "pods", "s2"},
       .answers = {{"GET /api/paas/s2/pods", {200, R"({"pods":[]})"}}},
       .sent = "GET /api/paas/s2/pods",
       .out = "no pods\n"},
      {.argv = {"service", "events", "s1", "--warnings"},
       .answers = {{"GET /api/paas/s1/events", {200, events}}},
       .sent = "GET /api/paas/s1/events",
       .out = "LAST SEEN  TYPE     REASON   OBJECT  COUNT  MESSAGE\n"
              "-          Warning  BackOff  pod/p2  4      Back-off restarting\n"},
      {.argv = {"service", "events", "s3", "--warnings"},
       .answers = {{"GET /api/paas/s3/events", {200, R"({"events":[{"type":"Normal"}]})"}}},
       .sent = "GET /api/paas/s3/events",
       .out = "no events\n"},
      {.argv = {"service", "logs", "s1"},
       .answers = {{"GET /api/paas/s1/logs", {200, R"({"logs":"line 1\nline 2"})"}}},
       .sent = "GET /api/paas/s1/logs?tail=200",
       .out = "line 1\nline 2\n"},
      {.argv = {"service", "logs", "s2", "--tail", "0", "--previous"},
       .answers = {{"GET /api/paas/s2/logs", {200, R"({"logs":"done\n"})"}}},
       .sent = "GET /api/paas/s2/logs?previous=true",
       .out = "done\n"},
      {.argv = {"service", "logs", "s4"},
       .answers = {{"GET /api/paas/s4/logs", {200, R"({"logs":""})"}}},
       .sent = "GET /api/paas/s4/logs?tail=200",
       .out = ""},
      {.argv = {"service", "deployments", "s1"},
       .answers = {{"GET /api/paas/s1/deployments", {200, deployments}}},
       .sent = "GET /api/paas/s1/deployments",
       .out = "ID  ROLE    STATUS  CREATED           SUMMARY\n"
              "d1  deploy  failed  2024-03-05 14:07  " +
              std::string(79, 'x') + "\xE2\x80\xA6\n"},
      {.argv = {"service", "rename", "s1", " New Name "},
       .answers = {{"PATCH /api/paas/s1", {204, ""}}},
       .sent = "PATCH /api/paas/s1",
       .body = R"({"name":" New Name "})",
       .out = "service s1 is now  New Name \n"},
      {.argv = {"service", "get", "missing"},
       .answers = {{"GET /api/paas/missing/workload", {404, R"({"error":"service not found"})"}}},
       .sent = "GET /api/paas/missing/workload",
       .out = "Error: service not found (404)\n",
       .status = 1},
      {.argv = {"service", "deploy", "s1"},
       .answers = {{"POST /api/paas/s1/deploy", {202, R"({"deploymentId":"d-7"})"}}},
       .sent = "POST /api/paas/s1/deploy",
       .body = "{}",
       .out = "deployment d-7 started\n"},
      {.argv = {"service", "deploy", "s1", "--restart", "web"},
       .answers = {{"POST /api/paas/s1/deploy", {202, R"({"deploymentId":"d-8"})"}}},
       .sent = "POST /api/paas/s1/deploy",
       .body = R"({"service":"web"})",
       .out = "deployment d-8 started\n"},
      {.argv = {"tenant", "list"},
       .answers = {{"GET /api/auth/me", {200, kMe}}},
       .sent = "GET /api/auth/me",
       .out = "   ID  NAME  KIND      APPS\n"
              "   t1  Acme  org       2\n"
              "*  t2  Beta  personal  1\n"},
      {.argv = {"tenants", "list"},
       .answers = {{"GET /api/auth/me",
                    {200, R"({"tenant":"zz","tenants":[{"id":"t1","apps":null}]})"}}},
       .sent = "GET /api/auth/me",
       .out = "  ID  NAME  KIND  APPS\n  t1              0\n"},
      {.argv = {"tenant", "rename", "t/1", "  Acme "},
       .answers = {{"PATCH /api/tenants/t%2F1", {200, R"({"id":"t/1","name":"Acme"})"}}},
       .sent = "PATCH /api/tenants/t%2F1",
       .body = R"({"name":"Acme"})",
       .out = "tenant t/1 is now Acme\n"},
      {.argv = {"tenant", "rename", "t2", "X"},
       .answers = {{"PATCH /api/tenants/t2", {204, ""}}},
       .sent = "PATCH /api/tenants/t2",
       .body = R"({"name":"X"})",
       .out = "tenant  is now \n"},
      // Refused before anything is sent.
      {.argv = {"tenant", "rename", "t2", "   "}, .out = "Error: the name is empty\n", .status = 1},
  });
}

// Covers the compose file's size limit, refusals made before any request, and a followed
// deployment that fails.
TEST(Service, DeployAndFollow) {
  support::TempDir dir;
  const std::string ok = dir.Path() + "/ok.yml", big = dir.Path() + "/big.yml";
  // The limit is 256 KiB, which is 262144 bytes: this file is exactly that long and the next is
  // one byte over. Each stream is a temporary that closes at the end of its statement, so the data
  // is on disk before the command reads it.
  std::ofstream(ok) << std::string(262144, 'a');
  std::ofstream(big) << std::string(262145, 'a');

  Api api;
  api.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-7"})"});
  auto r = api.Run({"service", "deploy", "s1", "--compose", ok});
  EXPECT_EQ(r.status, 0) << r.err;
  // The 14 extra bytes are the JSON around the text, {"compose":""}. The letter a needs no
  // escaping, so the file adds exactly its own length.
  EXPECT_EQ(api.server.Requests().back().body.size(), 262144u + 14);

  const size_t sent = api.server.Requests().size();
  // The second case names a file that does not exist yet expects the message about the flags, so
  // the flags must be checked before the file is opened.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"service", "deploy", "s1", "--compose", big}, big + " is larger than 256 KiB"},
      {{"service", "deploy", "s1", "--compose", "/nonexistent.yml", "--restart", "web"},
       "--compose and --restart cannot be combined"},
      {{"service", "deploy", "s1", "--compose", "/nonexistent.yml"},
       "open /nonexistent.yml: no such file or directory"},
  };
  for (const auto& [args, msg] : refused) EXPECT_EQ(api.Run(args).err, "error: " + msg + "\n");
  EXPECT_EQ(api.server.Requests().size(), sent) << "nothing is sent";

  // Followed to a failure: the exact output and error.
  api.server.Script(
      "GET", "/api/paas/s1/deployments/d-7",
      {200, R"({"id":"d-7","status":"failed","summary":"Why:\n- image pull failed\n\n"})"});
  // The deploy reply scripted at the top of the test answers this run as well.
  r = api.Run({"service", "deploy", "s1", "--wait"});
  EXPECT_EQ(r.status, 1);
  // The summary is printed in full with its trailing blank lines removed, while the error line
  // takes just its first reason, "image pull failed".
  EXPECT_EQ(r.out,
            "deployment d-7 started\n"
            "deployment d-7 failed\n"
            "\nWhy:\n- image pull failed\n"
            "Error: deployment d-7 failed: image pull failed\n");
  EXPECT_EQ(r.err, "error: deployment d-7 failed: image pull failed\n");
}

TEST(Service, DeployFollowSucceedsAndTimesOut) {
  Api api;
  api.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-8"})"});
  api.server.Script("GET", "/api/paas/s1/deployments/d-8",
                    {200, R"({"id":"d-8","status":"running"})"});
  // Replies for the same path are handed out in the order they were scripted: the first poll sees
  // running and a later one succeeded. The running state prints nothing.
  api.server.Script("GET", "/api/paas/s1/deployments/d-8",
                    {200, R"({"id":"d-8","status":"succeeded","host":"h.example.com"})"});
  auto r = api.Run({"service", "deploy", "s1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deployment d-8 started\ndeployment d-8 succeeded\nhost h.example.com\n");

  Api stuck;
  stuck.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-9"})"});
  // A single scripted reply keeps answering, so this deployment never leaves the running state and
  // only the timeout can end the wait.
  stuck.server.Script("GET", "/api/paas/s1/deployments/d-9",
                      {200, R"({"id":"d-9","status":"running"})"});
  r = stuck.Run({"service", "deploy", "s1", "--wait", "--timeout", "2s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: deployment d-9 did not finish within 2s; check orbelin service deployments "
            "s1\n");
  // The number of polls within two seconds depends on timing, so the test asks for at least two,
  // which proves that polling was repeated.
  EXPECT_GE(stuck.server.Requests("GET", "/api/paas/s1/deployments/d-9").size(), 2u);

  // The deadline strikes while a poll is in flight: the same message, not the request's error.
  Api slow;
  slow.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-10"})"});
  Reply late{200, R"({"id":"d-10","status":"running"})"};
  // The reply takes three seconds against a timeout of one, so the deadline passes while the first
  // poll is still waiting.
  late.delay = std::chrono::seconds(3);
  slow.server.Script("GET", "/api/paas/s1/deployments/d-10", late);
  // The run ends before the delayed reply is due, so that reply need not be used.
  slow.server.AllowUnused();
  r = slow.Run({"service", "deploy", "s1", "--wait", "--timeout", "1s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: deployment d-10 did not finish within 1s; check orbelin service deployments "
            "s1\n");
}

TEST(Tenant, ForgedNamesAndLimit) {
  // Names from the server cannot forge rows or columns, and --limit keeps the first rows.
  Api forged;
  forged.server.Script(
      "GET", "/api/auth/me",
      {200, R"({"tenant":"t1","tenants":[{"id":"t1","name":"a\nt9  Evil  org  7","kind":"o\tx"},
                {"id":"t2","name":"b"}]})"});
  const auto dbg = forged.Run({"tenant", "list"});
  std::cerr << "DBG status=" << dbg.status << " err=" << dbg.err << "\n";
  // The line break and tab inside the names print as a backslash and a letter, which keeps each
  // tenant on one row. The escaped name is 19 characters long and sets the column width, and its
  // inner double spaces stay as they are.
  EXPECT_EQ(forged.Run({"tenant", "list"}).out,
            "   ID  NAME                 KIND  APPS\n"
            "*  t1  a\\nt9  Evil  org  7  o\\tx  0\n"
            "   t2  b                          0\n");
  EXPECT_EQ(forged.Run({"tenant", "list", "--limit", "1"}).out,
            "   ID  NAME                 KIND  APPS\n"
            "*  t1  a\\nt9  Evil  org  7  o\\tx  0\n");
}

}  // namespace

namespace {

// --output json of the REST commands: the records under the API's names, parsed and compared.
TEST(ServiceJSON, RecordsAsTheAPISentThemWithoutSecrets) {
  Api api;
  api.server.Script("GET", "/api/auth/me", {200, kMe});
  // Only a1 has a reply of its own. The general reply for the same path, scripted next, gives the
  // other two apps an empty list.
  api.server.ScriptApp(
      "GET", "/v1/paas", "a1",
      {200,
       R"({"services":[{"id":"s1","name":"front","app":"a1","state":"RESOURCE_STATE_RUNNING"}]})"});
  api.server.Script("GET", "/v1/paas", {200, R"({"services":[]})"});
  // Each secret, from the registry password to the webhook path, contains "hunter", so one search
  // per output finds a leak of any of them.
  api.server.Script("GET", "/api/paas/s1/workload", {200, R"({
    "service":{"id":"s1","name":"front"},
    "workload":{"registryPassword":"hunter2","env":"PASSWORD=hunter3\n","compose":"x: hunter4"},
    "webhookUrl":"https://hooks.example.com/hunter5"})"});
  api.server.Script("GET", "/api/paas/s1/events", {200, R"({"events":[
    {"type":"Normal","reason":"Pulled","count":1},
    {"type":"Warning","reason":"BackOff","count":4,"lastSeen":"2026-12-15T10:00:00Z"}]})"});
  // The backslashes are doubled so that the reply carries JSON escapes, which decode to a line
  // break and an escape character. Both must survive the trip through the command's own JSON.
  api.server.Script("GET", "/api/paas/s1/logs", {200, "{\"logs\":\"a\\nb\\u001b[31m\"}"});
  api.server.Script("PATCH", "/api/tenants/t1",
                    {200, R"({"id":"t1","name":"Acme 2","kind":"org"})"});
  api.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-7"})"});
  // Fields absent from a reply appear as empty strings, empty lists or false rather than being
  // left out. Some are derived: appName and tenant come from the user's list, envNames from the
  // env text, webhook from the presence of an address, and current from the user's tenant.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"service", "list"},
       R"([{"id":"s1","name":"front","app":"a1","kind":"","region":"","instanceType":"",
           "state":"RESOURCE_STATE_RUNNING","hostname":"","publicIp":"","appName":"web",
           "tenant":"Acme"}])"},
      {{"service", "get", "s1"},
       R"({"service":{"id":"s1","name":"front","app":"","tenant":"","kind":""},
           "workload":{"mode":"","image":"","registryUrl":"","registryUser":"",
                       "envNames":["PASSWORD"],"domains":[]},
           "containers":[],"webhook":true,"publicIp":"","clusterHost":""})"},
      {{"service", "events", "s1", "--warnings"},
       R"([{"type":"Warning","reason":"BackOff","object":"","message":"","count":4,
            "lastSeen":"2026-12-15T10:00:00Z"}])"},
      {{"service", "logs", "s1"}, R"({"log":"a\nb\u001b[31m"})"},
      {{"tenant", "list"},
       R"([{"id":"t1","name":"Acme","kind":"org","home":false,"apps":[
             {"id":"a1","name":"web","parentId":"","tenantId":""},
             {"id":"a2","name":"api","parentId":"","tenantId":""}],"current":false},
           {"id":"t2","name":"Beta","kind":"personal","home":false,"apps":[
             {"id":"b1","name":"blog","parentId":"","tenantId":""}],"current":true}])"},
      {{"tenant", "rename", "t1", "Acme 2"},
       R"({"id":"t1","name":"Acme 2","kind":"org","signupMode":""})"},
      {{"service", "rename", "s1", "back"}, R"({"id":"s1","name":"back"})"},
      {{"service", "deploy", "s1"}, R"({"deployment":"d-7"})"},
  };
  // A 204 has no body, so the id and name in the rename record can come only from the command
  // line.
  api.server.Script("PATCH", "/api/paas/s1", {204, ""});
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-o", "json"});
    const auto r = api.Run(argv);
    // These two checks end the whole test on failure, because the lines after them take the last
    // character of the output and parse it, which needs non-empty text.
    ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Comparing parsed values ignores spacing and key order, but the order of array elements still
    // counts.
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(want)) << r.out;
    EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hooks.example.com"), std::string::npos) << r.out;
  }
}

// JSON mode is all or nothing: a1 answers with a service, yet that record is not printed once a2
// fails, whereas the text table keeps the rows it has.
TEST(ServiceJSON, FailuresPrintNoDocument) {
  Api api;
  api.server.Script("GET", "/api/auth/me", {200, kMe});
  api.server.ScriptApp("GET", "/v1/paas", "a1", {200, R"({"services":[{"id":"s1"}]})"});
  api.server.ScriptApp("GET", "/v1/paas", "a2", {403, R"({"error":"no access to app a2"})"});
  api.server.ScriptApp("GET", "/v1/paas", "b1", {200, R"({"services":[]})"});
  auto r = api.Run({"service", "list", "-o", "json"});
  // Standard output stays empty; the error is on standard error, as one JSON object.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message is the one the text mode prints after "Error: ", with its line break kept inside
  // the JSON string.
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"],
            "some apps could not be listed:\n  api: no access to app a2 (403)");

  api.server.Script("POST", "/api/paas/s1/deploy", {202, R"({"deploymentId":"d-7"})"});
  api.server.Script("GET", "/api/paas/s1/deployments/d-7",
                    {200, R"({"id":"d-7","status":"failed","summary":"Why:\n- no image"})"});
  r = api.Run({"service", "deploy", "s1", "--wait", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "deployment d-7 failed: no image");
  // The "started" and "failed" progress lines of the text mode must not appear here either.
  EXPECT_EQ(r.out, "");
}

}  // namespace
