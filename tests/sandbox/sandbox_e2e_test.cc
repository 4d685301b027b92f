// The real orbelin binary against the real orbelin-sandbox, started on free loopback ports with
// a temporary data directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "iam/client.h"
#include "net/http.h"
#include "orbelin/v1/catalog.pb.h"
#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/image.pb.h"
#include "orbelin/v1/migration.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/operations.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "support/cli.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using support::Answers;
using support::FreePort;
using support::Sandbox;

TEST(SandboxTour, InstancesAppsTenantsAndRestart) {
  support::TempDir home, data;
  const int grpc_port = FreePort(), http_port = FreePort();
  auto sandbox = std::make_unique<Sandbox>(data.Path() + "/state", grpc_port, http_port);
  const auto env = sandbox->Env();
  const auto run = [&](const std::vector<std::string>& args) {
    return support::RunBinary(args, home.Path(), env);
  };

  // Nothing works without a session.
  auto r = run({"instance", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");

  r = support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox->Token());
  ASSERT_EQ(r.status, 0) << r.err;

  r = run({"instance", "create", "--name", "web", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "operation op-1 (OPERATION_STATE_PENDING) resource=i-1\nwaiting\n"
            "operation op-1 OPERATION_STATE_DONE: create i-1: done\n"
            "i-1  public_ip=- private_ip=10.0.0.3\n");
  for (const std::string verb : {"stop", "start", "reboot", "suspend", "resume"}) {
    r = run({"instance", verb, "i-1", "--wait"});
    EXPECT_EQ(r.status, 0) << verb << r.err;
  }
  r = run({"instance", "update", "i-1", "--protection", "on", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"instance", "delete", "i-1"});
  EXPECT_EQ(r.err,
            "error: rpc error: code = FailedPrecondition desc = instance i-1 has deletion "
            "protection; turn it off first\n");
  r = run({"instance", "get", "i-1"});
  EXPECT_EQ(r.out,
            "i-1  name=web type=c1.small region=local state=RESOURCE_STATE_RUNNING ip=10.0.0.3\n");

  r = run({"app", "list"});
  EXPECT_EQ(r.out, "* default  app_default\n    staging  app_staging\n");
  r = run({"tenant", "list"});
  EXPECT_EQ(r.out, "   ID      NAME  KIND  APPS\n*  t_demo  Demo  org   2\n");
  // Another app sees none of this app's instances; an app of nobody's is refused.
  r = run({"instance", "list", "--app", "app_staging"});
  EXPECT_EQ(r.out, "ID  NAME  TYPE  REGION  STATE\n");
  r = run({"instance", "list", "--app", "app_other"});
  EXPECT_EQ(r.err,
            "error: rpc error: code = PermissionDenied desc = app app_other is not open to you\n");

  // A restart keeps the state.
  EXPECT_EQ(sandbox->Stop(), 0);
  sandbox = std::make_unique<Sandbox>(data.Path() + "/state", grpc_port, http_port);
  r = run({"instance", "list"});
  EXPECT_EQ(
      r.out,
      "ID   NAME  TYPE      REGION  STATE\ni-1  web   c1.small  local   RESOURCE_STATE_RUNNING\n");
  r = run({"operation", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("op-1  create i-1 OPERATION_STATE_DONE 100%\n"), std::string::npos);
}

TEST(SandboxTour, ParallelCreatesLoseNothing) {
  support::TempDir home, data;
  Sandbox sandbox(data.Path() + "/state", 0, 0);
  const auto env = sandbox.Env();
  ASSERT_EQ(support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox.Token()).status,
            0);
  constexpr int kProcesses = 50;
  std::vector<std::thread> threads;
  std::vector<int> status(kProcesses, -1);
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] {
      status[i] = support::RunBinary({"instance", "create", "--name", "n" + std::to_string(i)},
                                     home.Path(), env)
                      .status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 0);
  const auto r = support::RunBinary({"instance", "list"}, home.Path(), env);
  std::set<std::string> ids, names;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string id, name;
    cells >> id >> name;
    ids.insert(id);
    names.insert(name);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcesses));
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses));
}

TEST(SandboxTour, RefusesForeignAndExpiredTokensAndATakenPort) {
  support::TempDir home, data, other;
  const int grpc_port = FreePort(), http_port = FreePort();
  Sandbox sandbox(data.Path() + "/state", grpc_port, http_port);
  // A token signed by another sandbox's key.
  Sandbox foreign(other.Path() + "/state", 0, 0);
  std::string token = foreign.Token();
  token.pop_back();  // the line feed
  auto r = support::RunBinary(
      {"instance", "list"}, home.Path(),
      {{"ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port)}, {"ORBELIN_TOKEN", token}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("code = Unauthenticated"), std::string::npos) << r.err;

  // Its own token, expired beyond the verifier's minute of leeway.
  token = sandbox.Token("-5m");
  token.pop_back();
  r = support::RunBinary(
      {"instance", "list"}, home.Path(),
      {{"ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port)}, {"ORBELIN_TOKEN", token}});
  EXPECT_EQ(r.err, "error: rpc error: code = Unauthenticated desc = iam: invalid token: expired\n");

  // The ports are taken: one line and status 1.
  FILE* p = popen(
      (Sandbox::SandboxPath() + " --grpc 127.0.0.1:" + std::to_string(grpc_port) +
       " --http 127.0.0.1:" + std::to_string(http_port) + " --data " + data.Path() + "/second 2>&1")
          .c_str(),
      "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "orbelin-sandbox: listen on 127.0.0.1:" + std::to_string(http_port) +
                     ": address in use or not available\n");
}

// What a person does in the browser: open the address, choose the first user on the page
// (the demo user), and follow the redirect to the CLI's loopback callback.
void SignInInBrowser(const std::string& base, const std::string& url) {
  httplib::Client idp(base);
  const auto page = idp.Get(url.substr(base.size()));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const std::string form = page->body.substr(0, page->body.find("</form>"));
  httplib::Params fields;
  // The inputs read: name="<name>" value="<value>".
  for (size_t at = 0; (at = form.find(" name=\"", at)) != std::string::npos;) {
    const size_t name_end = form.find('"', at + 7);
    const std::string name = form.substr(at + 7, name_end - at - 7);
    at = name_end;
    if (form.compare(name_end, 9, "\" value=\"") != 0) continue;
    const size_t value_end = form.find('"', name_end + 9);
    std::string value = form.substr(name_end + 9, value_end - name_end - 9);
    for (size_t amp; (amp = value.find("&amp;")) != std::string::npos;) value.replace(amp, 5, "&");
    fields.emplace(name, value);
  }
  ASSERT_EQ(fields.find("user")->second, "u_demo");
  const auto chosen = idp.Post("/iam/common/authorize", fields);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 302) << chosen->body;
  const std::string location = chosen->get_header_value("Location");
  const size_t path = location.find('/', std::string("http://").size());
  httplib::Client callback(location.substr(0, path));
  const auto done = callback.Get(location.substr(path));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;  // the CLI's own "signed in" page
}

std::string StoredRefreshToken(const std::string& home) {
  std::ifstream in(home + "/.orbelin/config.json");
  return nlohmann::json::parse(in).value("refresh_token", "");
}

// A refresh at the token endpoint, as the CLI makes it; the answer's status and body.
std::pair<int, std::string> RefreshAt(const std::string& base, const std::string& refresh) {
  httplib::Client http(base);
  auto res = http.Post("/iam/common/token", httplib::Params{{"grant_type", "refresh_token"},
                                                            {"client_id", "brellow-cli"},
                                                            {"refresh_token", refresh}});
  return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
}

TEST(SandboxTour, BrowserSignInServicesAppsAndLogout) {
  support::TempDir home, data;
  // Tokens live 30 seconds, inside the CLI's one-minute margin: every command refreshes.
  Sandbox sandbox(data.Path() + "/state", 0, 0, "30s");
  const auto env = sandbox.Env();
  const auto run = [&](const std::vector<std::string>& args) {
    return support::RunBinary(args, home.Path(), env);
  };

  std::string cmdline = "env -u ORBELIN_TOKEN HOME='" + home.Path() + "'";
  for (const auto& [k, v] : env) cmdline += " " + k + "='" + v + "'";
  cmdline += " '" + support::BinaryPath() + "' login --no-browser";
  FILE* p = popen(cmdline.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    out += line;
    const std::string l = line;
    if (l.rfind("  http", 0) == 0) SignInInBrowser(sandbox.Base(), l.substr(2, l.size() - 3));
  }
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("logged in as demo@example.com; token stored\n"), std::string::npos) << out;

  // Each command refreshes, rotating the refresh token; logout revokes the session at the
  // provider, so neither the last refresh token nor an earlier one works again.
  const std::string first = StoredRefreshToken(home.Path());
  auto r = run({"token"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string second = StoredRefreshToken(home.Path());
  EXPECT_NE(second, first);
  std::ifstream config(home.Path() + "/.orbelin/config.json");
  const std::string access = nlohmann::json::parse(config).value("token", "");
  auto with_access = env;
  with_access["ORBELIN_TOKEN"] = access;
  EXPECT_EQ(support::RunBinary({"instance", "list"}, home.Path(), with_access).status, 0);
  EXPECT_EQ(run({"logout"}).status, 0);
  for (const std::string& refresh : {first, second}) {
    const auto [status, body] = RefreshAt(sandbox.Base(), refresh);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body,
              R"({"error":"invalid_grant","error_description":"the refresh token was revoked"})");
  }
  // The sign-in is over: its last access token is refused too, on both sides.
  r = support::RunBinary({"instance", "list"}, home.Path(), with_access);
  EXPECT_EQ(r.err, "error: rpc error: code = Unauthenticated desc = iam: invalid token: revoked\n");
  r = support::RunBinary({"service", "list"}, home.Path(), with_access);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("iam: invalid token: revoked"), std::string::npos) << r.err;
  ASSERT_EQ(support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox.Token()).status,
            0);

  r = run({"service", "list"});
  EXPECT_EQ(r.out,
            "ID       NAME  KIND     STATE    APP      TENANT\n"
            "svc-web  web   compose  running  default  Demo\n");
  r = run({"service", "logs", "svc-web", "--tail", "2"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  r = run({"service", "deploy", "svc-web", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "deployment dep-1 started\ndeployment dep-1 succeeded\n"
            "host web.default.sandbox.localhost\n");
  const std::string bad = home.Path() + "/bad.yml";
  std::ofstream(bad) << "version: \"3\"\n";
  r = run({"service", "deploy", "svc-web", "--compose", bad, "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: deployment dep-2 failed: compose: there is no services: section\n");
  EXPECT_NE(r.out.find("compose: there is no services: section"), std::string::npos) << r.out;
  r = run({"service", "get", "svc-web"});
  EXPECT_NE(r.out.find("containers\n  web  nginx:1.27\n"), std::string::npos) << r.out;

  // Apps: a template starts its service, attached resources move, a full app stays.
  ASSERT_EQ(run({"instance", "create", "--name", "db", "--wait"}).status, 0);
  r = run(
      {"app", "create", "shop", "--parent", "app_default", "--template", "web", "--attach", "i-1"});
  EXPECT_EQ(r.out,
            "app app_1 (shop)\n"
            "operation op-2 (OPERATION_STATE_DONE) resource=i-1 attach i-1: done\n"
            "operation op-3 (OPERATION_STATE_PENDING) resource=svc-1 \n");
  r = run({"app", "delete", "app_1"});
  EXPECT_EQ(r.err,
            "error: rpc error: code = FailedPrecondition desc = app app_1 still holds 2 "
            "resource(s); move or delete them first\n");
  r = run({"app", "update", "app_default", "--parent", "app_1"});
  EXPECT_EQ(r.err,
            "error: rpc error: code = InvalidArgument desc = app app_default cannot move below "
            "itself or its own child\n");
  EXPECT_EQ(run({"app", "update", "app_1", "--parent", "app_staging"}).out,
            "app app_1 (shop) parent=app_staging\n");
  EXPECT_EQ(run({"app", "move-resources", "app_default", "i-1"}).out, "moved i-1\n");
  EXPECT_EQ(run({"app", "use", "app_1"}).status, 0);
  r = run({"app", "list"});
  EXPECT_EQ(r.out, "  default  app_default\n    staging  app_staging\n*     shop  app_1\n");
  r = run({"instance", "list"});
  EXPECT_EQ(r.out, "ID  NAME  TYPE  REGION  STATE\n");

  r = run({"tenant", "rename", "t_demo", "Demo Co"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(run({"tenant", "list"}).out.find("t_demo  Demo Co"), std::string::npos);
}

TEST(SandboxIdentity, RefusesBadGrantsAndTokens) {
  support::TempDir home, data;
  const int grpc_port = FreePort();
  // No reuse interval: a rotated token that comes back ends its family at once.
  Sandbox sandbox(data.Path() + "/state", grpc_port, FreePort(), "1h",
                  {"--refresh-reuse-interval", "0s"});
  httplib::Client http(sandbox.Base());
  const auto [verifier, challenge] = crypto::NewPKCE();
  const std::string redirect = "http://127.0.0.1:1/callback";
  httplib::Params authorize = {{"client_id", "brellow-cli"},
                               {"redirect_uri", redirect},
                               {"response_type", "code"},
                               {"state", "s1"},
                               {"code_challenge", challenge},
                               {"code_challenge_method", "S256"},
                               {"user", "u_demo"}};
  const auto code_of = [&](const httplib::Params& form) {
    auto res = http.Post("/iam/common/authorize", form);
    EXPECT_EQ(res->status, 302);
    const std::string location = res->get_header_value("Location");
    const size_t at = location.find("code=");
    return at == std::string::npos ? location : location.substr(at + 5, 43);
  };
  const auto exchange = [&](const std::string& code, const std::string& v, std::string* refresh) {
    auto res = http.Post("/iam/common/token", httplib::Params{{"grant_type", "authorization_code"},
                                                              {"client_id", "brellow-cli"},
                                                              {"code", code},
                                                              {"redirect_uri", redirect},
                                                              {"code_verifier", v}});
    const auto answer = nlohmann::json::parse(res->body);
    if (refresh != nullptr) *refresh = answer.value("refresh_token", "");
    return std::to_string(res->status) + " " + answer.value("error", "ok");
  };

  // A wrong verifier spends the code; a good one works once.
  EXPECT_EQ(exchange(code_of(authorize), verifier + "x", nullptr), "400 invalid_grant");
  const std::string code = code_of(authorize);
  std::string refresh;
  EXPECT_EQ(exchange(code, verifier, &refresh), "200 ok");
  EXPECT_EQ(exchange(code, verifier, nullptr), "400 invalid_grant");
  // A rotated refresh token that comes back ends its whole family.
  auto [status, body] = RefreshAt(sandbox.Base(), refresh);
  ASSERT_EQ(status, 200);
  const std::string rotated = nlohmann::json::parse(body).value("refresh_token", "");
  std::tie(status, body) = RefreshAt(sandbox.Base(), refresh);
  EXPECT_EQ(
      body,
      R"({"error":"invalid_grant","error_description":"the refresh token was already used; the session is revoked"})");
  std::tie(status, body) = RefreshAt(sandbox.Base(), rotated);
  EXPECT_EQ(body,
            R"({"error":"invalid_grant","error_description":"the refresh token was revoked"})");

  // PKCE is required; codes go only to loopback addresses.
  httplib::Params plain = authorize;
  plain.erase("code_challenge_method");
  EXPECT_EQ(code_of(plain), redirect +
                                "?error=invalid_request&error_description=PKCE+with+code_"
                                "challenge_method+S256+is+required&state=s1");
  httplib::Params elsewhere = authorize;
  elsewhere.erase("redirect_uri");
  elsewhere.emplace("redirect_uri", "https://attacker.example/cb");
  EXPECT_EQ(http.Post("/iam/common/authorize", elsewhere)->status, 400);

  // A token with "alg": "none" and no signature.
  const std::string none =
      crypto::Base64URLEncode(R"({"alg":"none"})") + "." +
      crypto::Base64URLEncode(
          R"({"sub":"u_demo","tid":"t_demo","aud":"brellow-cli","token_use":"access","exp":4102444800})") +
      ".";
  auto r = support::RunBinary(
      {"instance", "list"}, home.Path(),
      {{"ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port)}, {"ORBELIN_TOKEN", none}});
  EXPECT_EQ(r.err,
            "error: rpc error: code = Unauthenticated desc = iam: invalid token: algorithm "
            "\"none\"\n");

  // A service principal signs in with its secret, and only with it.
  const std::string created = sandbox.Run("principal create --tenant t_demo");
  // "client id: <id>\nsecret:    <secret>\n..."
  const size_t id_at = created.find("client id: "), secret_at = created.find("secret:    ");
  ASSERT_TRUE(id_at != std::string::npos && secret_at != std::string::npos) << created;
  const std::string m[3] = {
      "", created.substr(id_at + 11, created.find('\n', id_at) - id_at - 11),
      created.substr(secret_at + 11, created.find('\n', secret_at) - secret_at - 11)};
  std::map<std::string, std::string> env = sandbox.Env();
  env["ORBELIN_CLIENT_ID"] = m[1];
  env["ORBELIN_TENANT"] = "t_demo";
  env["ORBELIN_CLIENT_SECRET"] = m[2];
  r = support::RunBinary({"instance", "list"}, home.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  env["ORBELIN_CLIENT_SECRET"] = "wrong";
  r = support::RunBinary({"instance", "list"}, home.Path(), env);
  EXPECT_EQ(r.err, "error: sign in as " + std::string(m[1]) + ": unknown client or wrong secret\n");
  std::ifstream db(data.Path() + "/state/sandbox.db", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find(std::string(m[2])), std::string::npos);

  // Malformed REST bodies are refused with a reason, not a crash.
  std::string token = sandbox.Token();
  token.pop_back();
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto res = http.Patch("/api/tenants/t_demo", auth, "{\"name\":", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("the body is not JSON"), std::string::npos) << res->body;
  res = http.Get("/v1/paas", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(res->status, 401);
}

// One command line, a part of what it must print (standard output; for a failure, standard
// error) and its exit status.
struct Step {
  std::vector<std::string> args;
  std::string out;
  int status = 0;
};

void RunSteps(const std::vector<Step>& steps, const std::string& home,
              const std::map<std::string, std::string>& env) {
  for (const Step& step : steps) {
    const auto r = support::RunBinary(step.args, home, env);
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    EXPECT_EQ(r.status, step.status) << line << ": " << r.err;
    EXPECT_NE((step.status == 0 ? r.out : r.err).find(step.out), std::string::npos)
        << line << ":\n"
        << r.out << r.err;
  }
}

// At least one command of every group, against one sandbox: the demo user for the resource
// groups, the operator for the operators' commands, and the demo user refused on those.
TEST(SandboxTour, EveryGroup) {
  support::TempDir home, data;
  Sandbox sandbox(data.Path() + "/state", 0, 0);
  auto env = sandbox.Env();
  ASSERT_EQ(support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox.Token()).status,
            0);
  const std::vector<Step> demo = {
      {{"instance", "create", "--name", "web", "--wait"}, "DONE: create i-1: done"},
      {{"catalog", "types"}, "c1.medium  c1.medium 2vCPU 4096MB"},
      {{"image", "list"}, "debian-12  name=Debian 12 type=IMAGE_TYPE_SYSTEM"},
      {{"image", "create", "--from-instance", "i-1", "--name", "golden", "--wait"},
       "create-image img-1: done"},
      {{"snapshot", "create", "--from-instance", "i-1", "--name", "s1", "--wait"},
       "snapshot snap-1: done"},
      {{"snapshot", "create-volume", "snap-1", "--wait"}, "create vol-1: done"},
      {{"volume", "attach", "vol-1", "--instance", "i-1", "--wait"}, "attach vol-1: done"},
      {{"volume", "detach", "vol-1"}, "in use by running instance i-1", 1},
      {{"volume", "detach", "vol-1", "--force", "--wait"}, "detach vol-1: done"},
      {{"volume", "modify", "vol-1", "--size", "5"}, "cannot shrink from 20 GB to 5 GB", 1},
      {{"volume", "list"}, "vol-1  name=s1-restored size=20GB"},
      {{"backup-policy", "create", "--name", "b", "--volume", "vol-1", "--schedule", "@every 2h"},
       "bp-1  name=b schedule=@every 2h enabled=true"},
      {{"backup-policy", "create", "--name", "x", "--volume", "vol-1", "--schedule", "often"},
       "code = InvalidArgument desc = schedule \"often\"",
       1},
      {{"backup-policy", "run", "bp-1", "--wait"}, "snapshot snap-2: done"},
      {{"ssh-key", "create", "--name", "k1"}, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {{"ssh-key", "list"}, "key-1  name=k1 type=ssh-ed25519 fp=SHA256:"},
      {{"firewall", "create", "--name", "fw", "--wait"}, "create fw-1: done"},
      {{"firewall", "add-rule", "fw-1", "--port", "22", "--wait"}, "update-rules fw-1: done"},
      {{"firewall", "add-rule", "fw-1", "--remote", "10.0.0.0/33"},
       "remote 10.0.0.0/33 is neither a CIDR nor a firewall id",
       1},
      {{"firewall", "attach", "fw-1", "--instance", "i-1", "--wait"}, "attach fw-1: done"},
      {{"floating-ip", "allocate", "--wait"}, "allocate fip-1: done"},
      {{"floating-ip", "associate", "fip-1", "--instance", "i-1", "--wait"}, "associate fip-1"},
      {{"floating-ip", "release", "fip-1"}, "is associated with i-1; disassociate it first", 1},
      {{"operation", "list"}, "op-1  create i-1 OPERATION_STATE_DONE 100%"},
      {{"admin", "migrations", "list"},
       "code = PermissionDenied desc = demo@example.com is not an operator",
       1},
  };
  RunSteps(demo, home.Path(), env);

  // The generated private key is one ssh itself reads, and matches the stored fingerprint.
  if (system("command -v ssh-keygen >/dev/null") == 0) {
    const auto r = support::RunBinary({"ssh-key", "create", "--name", "k2"}, home.Path(), env);
    const size_t begin = r.out.find("-----BEGIN"), end = r.out.find("-----END");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string key_file = home.Path() + "/k2";
    std::ofstream(key_file) << r.out.substr(begin, r.out.find('\n', end) + 1 - begin);
    chmod(key_file.c_str(), 0600);
    FILE* p = popen(("ssh-keygen -y -f " + key_file + " | ssh-keygen -lf - 2>&1").c_str(), "r");
    char line[512] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    const std::string fp = std::string(line).substr(4, 50);
    EXPECT_NE(r.out.find("created key-2 (" + fp.substr(0, fp.find(' ')) + ")"), std::string::npos)
        << line << r.out;
  }

  std::string ops = sandbox.Token("1h", "ops@example.com");
  ops.pop_back();
  env["ORBELIN_TOKEN"] = ops;
  auto r = support::RunBinary(
      {"admin", "migrate", "instance", "i-1", "--to", "sandbox-b", "--wait"}, home.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = support::RunBinary({"admin", "migrations", "list"}, home.Path(), env);
  EXPECT_NE(r.out.find("mig-1  instance  sandbox-a  sandbox-b  completed"), std::string::npos)
      << r.out;
  const std::vector<Step> operator_steps = {
      {{"admin", "region", "create", "eu-central", "--name", "Frankfurt", "--country", "DE"},
       "created eu-central"},
      {{"admin", "region", "update", "eu-central", "--state", "deprecated"},
       "state draft cannot become deprecated",
       1},
      {{"admin", "region", "update", "eu-central", "--state", "active"}, "updated eu-central"},
      {{"admin", "region", "list"}, "eu-central  Frankfurt     DE       active"},
      {{"admin", "region", "sync", "sandbox-a"}, "add           Paris"},
      {{"admin", "region", "sync-apply", "sandbox-a", "--row-id", "sandbox-a/a-fra"},
       "applied 1 row(s)"},
      {{"admin", "region", "provider", "list"}, "preg-1  sandbox-a  a-fra"},
      {{"admin", "instance-type", "sync", "sandbox-b", "--apply"}, "applied=true"},
      {{"admin", "family", "create", "gp", "--name", "General purpose"}, "created gp"},
      {{"admin", "machine-image", "create", "deb12", "--name", "Debian 12"}, "created deb12"},
      {{"admin", "manual-action", "claim", "ma-1"}, "ma-1 -> claimed (ops@example.com)"},
      // The public catalog follows the administration catalog.
      {{"admin", "instance-type", "disable", "c1.medium"}, ""},
      {{"admin", "manual-action", "resolve", "ma-1", "--provider-id", "h-7"}, "ma-1 -> resolved"},
      {{"admin", "manual-action", "cancel", "ma-1"}, "manual action ma-1 is already resolved", 1},
      // Draining moves what is left and queues what the provider has no API for.
      {{"admin", "drain-provider", "sandbox-b", "--to", "sandbox-a", "--decommission"}, ""},
      {{"admin", "migrations", "list"}, "mig-2  instance  sandbox-b  sandbox-a"},
      {{"admin", "manual-action", "list"}, "ma-2  sandbox-b  provider/sandbox-b"},
  };
  RunSteps(operator_steps, home.Path(), env);
  r = support::RunBinary({"catalog", "types"}, home.Path(), env);
  EXPECT_EQ(r.out.find("c1.medium"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("c1.small"), std::string::npos) << r.out;
}

// Every procedure of the contract answers something other than Unimplemented. Services the
// sandbox does not serve yet are listed, and must still be Unimplemented, so the list shrinks
// as they arrive.
TEST(SandboxContract, EveryProcedureIsServed) {
  support::TempDir data;
  const int grpc_port = FreePort();
  Sandbox sandbox(data.Path() + "/state", grpc_port, FreePort());
  std::string token = sandbox.Token("1h", "ops@example.com");
  token.pop_back();
  const std::set<std::string> pending = {};

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  int services = 0, procedures = 0;
  // One message of each contract file, which also links the file's descriptors in.
  using namespace orbelin::v1;
  for (const auto* fd :
       {Instance::descriptor()->file(), Volume::descriptor()->file(), SshKey::descriptor()->file(),
        Region::descriptor()->file(), GetImageRequest::descriptor()->file(),
        App::descriptor()->file(), PaasApp::descriptor()->file(), AdminRegion::descriptor()->file(),
        Migration::descriptor()->file(), GetOperationRequest::descriptor()->file()}) {
    for (int s = 0; s < fd->service_count(); ++s) {
      const auto* service = fd->service(s);
      ++services;
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        ++procedures;
        grpc::ClientContext ctx;
        ctx.AddMetadata("authorization", "Bearer " + token);
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::ByteBuffer request, response;
        grpc::Slice empty("");
        request = grpc::ByteBuffer(&empty, 1);  // the empty message of any request type
        grpc::Status status;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        stub.UnaryCall(&ctx, "/" + service->full_name() + "/" + method->name(), {}, &request,
                       &response, [&](grpc::Status s) {
                         std::lock_guard<std::mutex> lock(mu);
                         status = s;
                         done = true;
                         cv.notify_one();
                       });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done; });
        const bool unimplemented = status.error_code() == grpc::StatusCode::UNIMPLEMENTED;
        EXPECT_EQ(unimplemented, pending.count(service->full_name()) > 0)
            << method->full_name() << ": " << status.error_message();
        EXPECT_NE(status.error_code(), grpc::StatusCode::INTERNAL)
            << method->full_name() << ": " << status.error_message();
      }
    }
  }
  EXPECT_EQ(services, 10);
  EXPECT_GT(procedures, 100);
}

}  // namespace
