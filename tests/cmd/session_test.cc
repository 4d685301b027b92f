// login, logout and token as users run them: the real binary with HOME in a temporary folder,
// and the browser sign-in in-process with a scripted browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cliconf/config.h"
#include "net/http.h"
#include "support/cli.h"
#include "support/idp.h"

namespace {

using namespace std::chrono_literals;

// Each Home is its own temporary directory, and every command started through Run gets that
// directory as its home. Two runs on one Home therefore share a session file, while a test that
// expects no file to appear takes a new Home.
struct Home {
  support::TempDir dir;
  std::string File() const { return dir.Path() + "/.orbelin/config.json"; }
  bool Exists() const { return std::filesystem::exists(File()); }
  // A missing file reads as an empty string, because a stream that failed to open yields no
  // characters.
  std::string Read() const {
    std::ifstream in(File());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& json) const { support::StoreSession(dir.Path(), json); }
  support::ProcessResult Run(const std::vector<std::string>& args,
                             const std::string& stdin_text = "",
                             const std::map<std::string, std::string>& env = {}) const {
    return support::RunBinary(args, dir.Path(), env, stdin_text);
  }
};

TEST(Login, PastedToken) {
  Home h;
  // The blanks and newlines around tok-1 and all three trailing slashes of the address must be
  // gone from the stored file.
  auto r = h.Run({"login", "--with-token", "--rest", "https://api.example.com///"}, "  tok-1\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "logged in; token stored\n");
  EXPECT_EQ(h.Read(), R"({
  "endpoint": "127.0.0.1:9090",
  "rest_endpoint": "https://api.example.com",
  "app": "app_default",
  "token": "tok-1"
})");
  // More than 64 KiB: only the first 65,536 bytes count.
  r = h.Run({"login", "--with-token"}, std::string(65536, 'a') + "bbbb");
  EXPECT_EQ(r.status, 0) << r.err;
  // Load runs in this process, not in the binary, so HOME has to point at the same directory
  // before it is called.
  support::IsolatedHome env;
  env.Set("HOME", h.dir.Path().c_str());
  EXPECT_EQ(cliconf::Load().Token, std::string(65536, 'a'));

  // A new Home is needed here: h already holds a session file, so Exists could not show that a
  // blank token stores nothing.
  Home blank;
  r = blank.Run({"login", "--with-token"}, " \n\t\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no token on standard input\n");
  EXPECT_FALSE(blank.Exists());
}

TEST(Login, RefusalsBeforeAnythingHappens) {
  const std::string example =
      "--rest must be an http or https address, for example https://api.orbelin.cloud";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"login", "--rest", "ftp://host", "--with-token"}, example},
      {{"login", "--rest", "https://", "--with-token"}, example},
      {{"login", "--rest", "api.example.com", "--with-token"}, example},
      {{"login", "--with-token", "--client-id", "svc"},
       "a service principal needs --client-id and --tenant"},
      {{"login", "--client-id", "svc", "--tenant", "t1"},
       "pass one of --client-secret-stdin and --github"},
      {{"login", "--client-id", "svc", "--tenant", "t1", "--client-secret-stdin", "--github"},
       "pass one of --client-secret-stdin and --github"},
      {{"login", "--client-id", "svc", "--tenant", "t1", "--client-secret-stdin"},
       "no secret on standard input"},
  };
  for (const auto& [args, msg] : cases) {
    Home h;
    // Only the last case ends in --client-secret-stdin, and it gets blank input to provoke the
    // missing secret. The others get a usable "tok", so their refusal cannot come from empty
    // input.
    auto r = h.Run(args, args.back() == "--client-secret-stdin" ? " \n" : "tok");
    EXPECT_EQ(r.status, 1);
    // The same message goes to both streams, with a capital "Error:" on standard output and a
    // small "error:" on standard error.
    EXPECT_EQ(r.out, "Error: " + msg + "\n");
    EXPECT_EQ(r.err, "error: " + msg + "\n");
    EXPECT_FALSE(h.Exists());
  }
  // The counterpart to the refused addresses: the scheme is accepted in capitals too.
  Home h;
  EXPECT_EQ(h.Run({"login", "--rest", "HTTPS://Api.Example.com/", "--with-token"}, "t").status, 0);
}

TEST(Login, ServicePrincipalReplacesTheSession) {
  support::FakeIdp idp;
  Home h;
  // The old session carries a refresh token, which gives the new login something to revoke. Its
  // rest_endpoint also leads the command to the fake provider, since no --rest is passed below.
  h.Write(
      R"({"rest_endpoint":")" + idp.Base() +
      R"(","token":"old","refresh_token":"rt-old","expires_at":"2030-01-01T00:00:00Z","client_id":"brellow-cli"})");
  auto r =
      h.Run({"login", "--client-id", "svc", "--tenant", "t1", "--client-secret-stdin"}, "s3cret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "signed in as service principal svc in t1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(idp.Requests("POST", "/iam/t1/token").back().Form("client_secret"), "s3cret");
  // The secret goes to the principal's tenant t1, but the old user session is revoked under
  // common.
  EXPECT_EQ(idp.Requests("POST", "/iam/common/revoke").back().Form("token"), "rt-old");
  // Comparing the whole file proves that refresh_token, expires_at and client_id of the old
  // session are gone, not merely that a principal was added. The token stays empty.
  EXPECT_EQ(h.Read(), R"({
  "endpoint": "127.0.0.1:9090",
  "rest_endpoint": ")" + idp.Base() +
                          R"(",
  "app": "app_default",
  "token": "",
  "principal": {
    "client_id": "svc",
    "tenant": "t1",
    "secret": "s3cret"
  }
})");
  // token prints the principal's token; the secret never shows.
  r = h.Run({"token"});
  EXPECT_EQ(r.out, idp.LastAccessToken() + "\n");

  // Refused credentials: nothing stored.
  Home g;
  // Tenant t2 is scripted to refuse, so the t1 exchange above is unaffected. The error code in the
  // reply body, invalid_client, is what the user gets to read.
  idp.Script("POST", "/iam/t2/token", {401, R"({"error":"invalid_client"})"});
  r = g.Run({"login", "--rest", idp.Base(), "--client-id", "svc", "--tenant", "t2",
             "--client-secret-stdin"},
            "wrong");
  EXPECT_EQ(r.err, "error: sign in as svc: invalid_client\n");
  EXPECT_FALSE(g.Exists());
}

TEST(Logout, RevokesWhenItCanAndAlwaysForgets) {
  support::FakeIdp idp;
  Home h;
  // This fragment starts with the quote that closes the rest_endpoint value, so it can follow
  // either address below. It holds a refresh token and a principal together, and logout has to
  // remove both.
  const std::string session = R"(","token":"t","refresh_token":"rt-9","client_id":"cli",)"
                              R"("principal":{"client_id":"svc","tenant":"t1","secret":"x"}})";
  h.Write(R"({"rest_endpoint":")" + idp.Base() + session);
  auto r = h.Run({"logout"});
  EXPECT_EQ(r.out, "logged out\n");
  EXPECT_EQ(idp.Requests("POST", "/iam/common/revoke").back().body, "client_id=cli&token=rt-9");
  EXPECT_EQ(h.Read(), R"({
  "endpoint": "127.0.0.1:9090",
  "rest_endpoint": ")" + idp.Base() +
                          R"(",
  "app": "app_default",
  "token": ""
})");

  Home away;
  // Nothing is expected to listen on port 1 of the loopback address, so the revocation fails while
  // the local logout must still succeed.
  away.Write(R"({"rest_endpoint":"http://127.0.0.1:1)" + session);
  r = away.Run({"logout"});
  EXPECT_EQ(r.status, 0);
  // Only the start and the end of the output are fixed. The text between them is the connection
  // error, which can differ between systems.
  EXPECT_EQ(r.out.rfind("the session could not be revoked (iam: discovery: Get ", 0), 0u) << r.out;
  const std::string tail = "); removing it here\nlogged out\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(away.Read().find("rt-9"), std::string::npos);
}

TEST(Token, EnvironmentTokenTouchesNothing) {
  Home h;
  auto r = h.Run({"token"}, "", {{"ORBELIN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.out, "env-tok\n");
  EXPECT_FALSE(h.Exists());
  // The same Home without the variable is not signed in, so the token from the environment was
  // used but not kept.
  r = h.Run({"token"});
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");
}

TEST(Login, BrowserSignInStoresTheSession) {
  support::FakeIdp idp;
  support::TempDir home;
  support::IsolatedHome env;  // no ORBELIN_* variables; HOME restored afterwards
  env.Set("HOME", home.Path().c_str());
  // Fetching the address stands in for the person at the browser. The request follows the
  // provider's redirect to the command's callback, which completes the sign-in.
  const auto browser = [](const std::string& url) {
    net::HttpClient http(5000ms);
    net::HttpRequest req;
    req.url = url;
    http.Do(net::Context::Background(), req, 1 << 20);
  };
  // The command runs in this process, so it sees the HOME set above. The slash added to --rest
  // must not reach the stored endpoint, which is compared with the bare base address below.
  auto r = support::RunCli({"login", "--rest", idp.Base() + "/"}, nullptr, nullptr,
                           [&](cmd::App& app) { app.browser = browser; });
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = "\n\nlogged in as user@example.com; token stored\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const cliconf::Config c = cliconf::Load();
  EXPECT_EQ(c.Token, idp.LastAccessToken());
  EXPECT_EQ(c.ClientID, "brellow-cli");
  EXPECT_EQ(c.RESTEndpoint, idp.Base());
  EXPECT_FALSE(c.RefreshToken.empty());
  EXPECT_FALSE(c.ExpiresAt.empty());
}

TEST(Login, NoBrowserCompletedByPastingTheAddress) {
  // The real binary prints the address; a "person" takes it to a browser (an HTTP client that
  // follows the provider's redirect to the loopback callback) while the command waits.
  support::FakeIdp idp;
  Home h;
  // The shell runs this line, hence the quotes around both paths. env -u removes variables of the
  // calling environment that could otherwise supply a token or an address.
  const std::string cmdline = "env -u ORBELIN_TOKEN -u ORBELIN_REST HOME='" + h.dir.Path() + "' '" +
                              support::BinaryPath() + "' login --no-browser --rest " + idp.Base();
  FILE* p = popen(cmdline.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out, url;
  char line[4096];
  // The address has to be visited inside this loop. The command waits for the callback before it
  // ends, so reading to the end of its output first would leave both sides waiting.
  while (fgets(line, sizeof line, p) != nullptr) {
    out += line;
    const std::string l = line;
    if (l.rfind("  http", 0) == 0) {
      url = l.substr(2, l.size() - 3);
      net::HttpClient http(5000ms);
      net::HttpRequest req;
      req.url = url;
      EXPECT_EQ(http.Do(net::Context::Background(), req, 1 << 20).status, 200);
    }
  }
  // pclose gives the wait status of the shell, and zero means a normal exit with status 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "Opening the sign-in page in your browser. If it does not open, visit:\n\n  " +
                     url + "\n\nlogged in as user@example.com; token stored\n");
  support::IsolatedHome env;
  env.Set("HOME", h.dir.Path().c_str());
  EXPECT_EQ(cliconf::Load().Token, idp.LastAccessToken());
}

}  // namespace
