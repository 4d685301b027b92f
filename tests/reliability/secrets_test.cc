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

}  // namespace
