// Secrets never leak: every way a token, a refresh token or a client secret enters the program,
// and servers that echo the credential they refuse. Standard output and error of each run, and
// every file written under HOME except config.json, are searched for the secret's text; only
// `token` prints a token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/api_fixture.h"
#include "support/http_server.h"
#include "support/idp.h"

namespace {

namespace fs = std::filesystem;

struct Scan {
  std::vector<std::string> secrets;
  std::vector<std::string> seen;  // "<what>: <text>" of every run and file

  void Run(const support::IsolatedHome& home, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {}, const std::string& in = "") {
    const auto r = support::RunBinary(args, home.Path(), env, in);
    seen.push_back(args[0] + " stdout: " + r.out);
    seen.push_back(args[0] + " stderr: " + r.err);
  }
  void Files(const support::IsolatedHome& home) {
    for (const auto& e : fs::recursive_directory_iterator(home.Path())) {
      if (!e.is_regular_file() || e.path() == home.ConfigFile()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      seen.push_back(e.path().string() + ": " + s.str());
    }
  }
  void Check() const {
    for (const auto& secret : secrets) {
      for (const auto& text : seen) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
};

TEST(Secrets, NeverShownOutsideTheTokenCommandAndConfig) {
  Scan scan;
  support::FakeIdp idp;
  support::ApiFixture api;    // echoes the pasted token when it refuses it
  support::ApiFixture other;  // refuses everyone else
  other.Fail("ComputeService/ListInstances", grpc::StatusCode::PERMISSION_DENIED, "no access");
  support::FakeHttpServer rest;

  // A pasted token, refused by both APIs with the token echoed back.
  const std::string pasted = "pasted-token-0123456789";
  scan.secrets.push_back(pasted);
  api.Fail("ComputeService/ListInstances", grpc::StatusCode::UNAUTHENTICATED,
           "token " + pasted + " is not valid");
  rest.Script("GET", "/api/auth/me", {401, R"({"error":"token )" + pasted + R"( is not valid"})"});
  {
    support::IsolatedHome home;
    const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                    {"ORBELIN_REST", rest.Base()}};
    scan.Run(home, {"login", "--with-token"}, env, pasted + "\n");
    scan.Run(home, {"instance", "list"}, env);
    scan.Run(home, {"tenant", "list"}, env);
    scan.Run(home, {"instance", "list", "-o", "json"}, env);
    scan.Run(home, {"logout"}, env);
    scan.Files(home);
  }

  // A browser session's refresh token through a refresh, a failing call and logout.
  {
    support::IsolatedHome home;
    const std::string refresh = "refresh-token-0123456789";
    scan.secrets.push_back(refresh);
    home.StoreSession(nlohmann::json{{"rest_endpoint", idp.Base()},
                                     {"token", "expired-access-0123456789"},
                                     {"refresh_token", refresh},
                                     {"expires_at", "2000-01-01T00:00:00Z"}}
                          .dump());
    const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", other.server.Address()}};
    scan.Run(home, {"instance", "list"}, env);
    scan.Run(home, {"token", "-o", "json"}, env);  // a token, never the refresh token
    scan.Run(home, {"logout"}, env);
    scan.Files(home);
    scan.secrets.push_back("expired-access-0123456789");
  }

  // A service principal's secret on standard input, and from the environment.
  {
    support::IsolatedHome home;
    const std::string secret = "principal-secret-0123456789";
    scan.secrets.push_back(secret);
    const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", other.server.Address()},
                                                    {"ORBELIN_REST", idp.Base()}};
    scan.Run(home, {"login", "--client-id", "svc", "--tenant", "t1", "--client-secret-stdin"}, env,
             secret + "\n");
    scan.Run(home, {"instance", "list"}, env);
    auto from_env = env;
    from_env.insert({{"ORBELIN_CLIENT_ID", "svc"},
                     {"ORBELIN_TENANT", "t1"},
                     {"ORBELIN_CLIENT_SECRET", secret}});
    scan.Run(home, {"instance", "list"}, from_env);
    scan.Files(home);
  }
  scan.Check();
  EXPECT_GE(scan.seen.size(), 20u);
}

// A session belongs to the service that issued it: once a profile points at another address,
// neither its access token, nor its refresh token, nor its principal's secret goes there.
TEST(Secrets, ASessionStaysWithItsServiceWhenAProfileMoves) {
  support::FakeHttpServer other_rest;  // records everything; answers 404
  other_rest.AllowUnused();
  support::FakeGrpcServer other_grpc;
  other_grpc.AllowUnused();
  for (const bool principal : {false, true}) {
    SCOPED_TRACE(principal ? "principal" : "user");
    support::IsolatedHome home;
    nlohmann::json stored = {{"endpoint", "127.0.0.1:1"},
                             {"rest_endpoint", "http://127.0.0.1:1"},
                             {"app", "app_a"},
                             {"token", "access-0123456789"},
                             {"refresh_token", "refresh-0123456789"},
                             {"expires_at", "2000-01-01T00:00:00Z"}};
    if (principal) {
      stored["principal"] = {
          {"client_id", "svc"}, {"tenant", "t1"}, {"secret", "principal-secret-0123456789"}};
    }
    fs::create_directories(home.ConfigDir() + "/profiles");
    std::ofstream(home.ConfigDir() + "/profiles/sbx.json") << stored.dump();

    auto r = support::RunBinary(
        {"profile", "update", "sbx", "--rest", other_rest.Base(), "--grpc", other_grpc.Address()},
        home.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "updated profile sbx\n");
    EXPECT_EQ(r.err,
              "note: profile sbx has a new address, so its session was forgotten; sign in with "
              "orbelin --profile sbx login\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"status", "--check"}, {"service", "list"}, {"instance", "list"}, {"logout"}}) {
      auto run = args;
      run.insert(run.begin(), {"--profile", "sbx"});
      support::RunBinary(run, home.Path());
    }
    // A second update to the same address forgets nothing more and says nothing.
    r = support::RunBinary({"profile", "update", "sbx", "--rest", other_rest.Base()}, home.Path());
    EXPECT_EQ(r.err, "");
  }
  for (const auto& req : other_rest.Requests()) {
    EXPECT_EQ(req.Header("authorization"), "") << req.target;
    EXPECT_EQ(req.body.find("refresh-0123456789"), std::string::npos) << req.body;
    EXPECT_EQ(req.body.find("principal-secret"), std::string::npos) << req.body;
  }
  for (const auto& call : other_grpc.Calls()) {
    EXPECT_EQ(call.MetaCount("authorization"), 0u) << call.method;
  }
}

// A session belongs to the service that issued it. A principal sign-in at another address
// revokes the old session where it was issued, never at the new address; a one-off
// ORBELIN_GRPC or ORBELIN_REST naming another address receives nothing of it, and says so.
TEST(Secrets, ASessionGoesOnlyWhereItWasIssued) {
  support::FakeIdp a, b;  // the service that issued the session, and another one
  a.AllowUnused();
  b.AllowUnused();
  support::FakeGrpcServer other_grpc;
  other_grpc.AllowUnused();
  support::IsolatedHome home;
  const auto store = [&] {
    home.StoreSession(nlohmann::json{{"endpoint", "127.0.0.1:1"},
                                     {"rest_endpoint", a.Base()},
                                     {"token", "access-0123456789"},
                                     {"refresh_token", "refresh-0123456789"},
                                     {"expires_at", "2100-01-01T00:00:00Z"}}
                          .dump());
  };
  store();
  auto r = support::RunBinary({"login", "--rest", b.Base(), "--client-id", "svc", "--tenant", "t1",
                               "--client-secret-stdin"},
                              home.Path(), {}, "secret-0123456789\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.Requests("POST", "/iam/common/revoke").size(), 1u);
  for (const auto& req : b.Requests()) {
    EXPECT_EQ(req.body.find("refresh-0123456789"), std::string::npos) << req.target;
  }

  // One-off addresses, gRPC and REST alike: refused before anything is sent.
  store();
  const std::string refused = "the session of profile default belongs to ";
  r = support::RunBinary({"instance", "list"}, home.Path(),
                         {{"ORBELIN_GRPC", other_grpc.Address()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + refused + "127.0.0.1:1, and ORBELIN_GRPC names " +
                       other_grpc.Address() +
                       "; it is not sent there: set ORBELIN_TOKEN to send a token there\n");
  r = support::RunBinary({"service", "list"}, home.Path(), {{"ORBELIN_REST", b.Base()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(refused + a.Base() + ", and ORBELIN_REST names " + b.Base()),
            std::string::npos)
      << r.err;
  for (const auto& req : b.Requests()) {
    EXPECT_EQ(req.Header("authorization").find("access-0123456789"), std::string::npos);
  }
  for (const auto& call : other_grpc.Calls()) {
    EXPECT_EQ(call.MetaCount("authorization"), 0u) << call.method;
  }
  // ORBELIN_TOKEN is the way to send a token elsewhere.
  r = support::RunBinary({"instance", "list"}, home.Path(),
                         {{"ORBELIN_GRPC", other_grpc.Address()}, {"ORBELIN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.err.find(refused), std::string::npos) << r.err;
}

// host:port is plaintext; a token about to cross a network that way is announced, once, with
// the address that would encrypt it. Loopback and https:// say nothing.
TEST(Secrets, ATokenInClearToAnotherHostIsAnnounced) {
  support::IsolatedHome home;
  const auto warning = [](const std::string& address, const std::string& bare) {
    return "warning: the access token goes unencrypted to " + address + "; give https://" + bare +
           " for TLS\n";
  };
  // Loopback is told by address, never by prefix: 127.attacker.example is another host.
  for (const auto& [grpc, warned] :
       std::vector<std::pair<std::string, bool>>{{"api.example.invalid:9090", true},
                                                 {"127.attacker.example:9090", true},
                                                 {"https://api.example.invalid:9090", false},
                                                 {"127.0.0.1:1", false},
                                                 {"127.3.4.5:1", false},
                                                 {"localhost:1", false},
                                                 {"LOCALHOST:1", false},
                                                 {"localhost.:1", false},
                                                 {"0.0.0.0:1", false},
                                                 {"[::1]:1", false},
                                                 {"[0:0:0:0:0:0:0:1]:1", false},
                                                 {"[::ffff:127.0.0.1]:1", false}}) {
    SCOPED_TRACE(grpc);
    // A write, which is never retried: the refusal comes at once.
    const auto r = support::RunBinary({"instance", "create", "--name", "w"}, home.Path(),
                                      {{"ORBELIN_GRPC", grpc}, {"ORBELIN_TOKEN", "tok"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(warning(grpc, grpc), 0) == 0, warned) << r.err;
    EXPECT_EQ(r.err.find("warning:", 1), std::string::npos) << r.err;
  }
  // The REST side says the same of http:// to another host.
  for (const auto& [rest, warned] :
       std::vector<std::pair<std::string, bool>>{{"http://api.example.invalid:8080", true},
                                                 {"http://127.attacker.example:8080", true},
                                                 {"http://127.0.0.1:1", false},
                                                 {"http://[::1]:1", false}}) {
    SCOPED_TRACE(rest);
    const auto r = support::RunBinary({"tenant", "list"}, home.Path(),
                                      {{"ORBELIN_REST", rest}, {"ORBELIN_TOKEN", "tok"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(warning(rest, rest.substr(7)), 0) == 0, warned) << r.err;
    EXPECT_EQ(r.err.find("warning:", 1), std::string::npos) << r.err;
  }
}

}  // namespace
