// Hostile input from the command line, the configuration file and servers: the real binary
// must not crash, hang, grow without bound, inject a header or show a secret.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/api_fixture.h"
#include "support/http_server.h"
#include "support/idp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home whose stored session holds the given token (no refresh token, no expiry).
void StoreToken(const support::IsolatedHome& home, const std::string& token,
                const std::string& rest = "http://127.0.0.1:1",
                const std::string& grpc = "127.0.0.1:1") {
  home.StoreSession(
      nlohmann::json{{"endpoint", grpc}, {"rest_endpoint", rest}, {"token", token}}.dump());
}

TEST(Hardening, MetadataGRPCWouldRejectNeverReachesIt) {
  support::IsolatedHome home;
  support::ApiFixture api;
  const std::map<std::string, std::string> env;  // the stored session's own address
  // A stored token and one from the environment (which can hold any byte).
  const std::vector<std::pair<std::string, bool>> bad_tokens = {
      {"tok1\r\nX-Injected: yes", false}, {"tok1\x01k", false}, {"tok1\xff", true}};
  for (const auto& [token, from_env] : bad_tokens) {
    auto run_env = env;
    if (from_env) {
      run_env["ORBELIN_TOKEN"] = token;
    } else {
      StoreToken(home, token, "http://127.0.0.1:1", api.server.Address());
    }
    auto r = support::RunBinary({"instance", "list"}, home.Path(), run_env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "error: the access token holds characters that cannot be sent (only visible ASCII "
              "is allowed); sign in again with orbelin login or check ORBELIN_TOKEN\n");
    EXPECT_EQ((r.out + r.err).find("tok1"), std::string::npos);
  }
  StoreToken(home, "good", "http://127.0.0.1:1", api.server.Address());
  auto r = support::RunBinary({"--app", "caf\xC3\xA9", "instance", "list"}, home.Path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: app \"café\" holds characters that cannot be sent (only visible ASCII is "
            "allowed); check --app, ORBELIN_APP or the app chosen with orbelin app use\n");
  EXPECT_FALSE(api.Called());
}

TEST(Hardening, LoginRefusesATokenThatCouldNotBeSent) {
  support::IsolatedHome home;
  auto r =
      support::RunBinary({"login", "--with-token"}, home.Path(), {}, "tok1\r\nX-Injected: yes\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: the token on standard input holds characters other than visible ASCII; "
            "nothing was stored\n");
  // Must come before the second login, which succeeds and may create the file. That login also
  // shows that blanks around a token and its final newline are not counted as bad characters.
  EXPECT_FALSE(fs::exists(home.ConfigFile()));
  r = support::RunBinary({"login", "--with-token"}, home.Path(), {}, "  good.token-1  \n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Hardening, AHeaderValueWithALineBreakIsNeverSent) {
  support::IsolatedHome home;
  support::FakeHttpServer rest;
  StoreToken(home, "tok1\r\nX-Injected: yes", rest.Base());
  auto r = support::RunBinary({"tenant", "list"}, home.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: reach " + rest.Base() +
                       ": the Authorization header holds a line break or NUL and was not sent\n");
  // If a request did get out, this names the injected header before the plain count below fails.
  for (const auto& req : rest.Requests()) EXPECT_EQ(req.Header("x-injected"), "");
  EXPECT_TRUE(rest.Requests().empty());
}

TEST(Hardening, DecodingErrorsNeverEchoTheAnswer) {
  support::IsolatedHome home;
  // A refresh whose answer is cut short: the new tokens must not appear in the error.
  support::FakeIdp idp;
  // The two answers are served in the order they are scripted, which has to match the order of the
  // expected errors in the loop: first one that ends after expires_in, then one with no comma
  // between its members.
  idp.Script(
      "POST", "/iam/common/token",
      {200, R"({"access_token":"SECRET-ACCESS","refresh_token":"SECRET-REFRESH","expires_in":)"});
  idp.Script("POST", "/iam/common/token",
             {200, R"({"access_token":"SECRET-ACCESS" "refresh_token":"SECRET-REFRESH"})"});
  const auto store = [&] {
    home.StoreSession(nlohmann::json{{"endpoint", "127.0.0.1:1"},
                                     {"rest_endpoint", idp.Base()},
                                     {"token", "old"},
                                     {"refresh_token", "rt"},
                                     {"expires_at", "2000-01-01T00:00:00Z"}}
                          .dump());
  };
  for (const std::string expected :
       {"unexpected end of JSON input", "invalid character '\"' looking for beginning of value"}) {
    // Stored again for each round so that both start from the same session, whose expiry in 2000
    // forces the token command to refresh.
    store();
    auto r = support::RunBinary({"token"}, home.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.err;
    // The JSON library's own parse errors quote the input they last read, which here could be a
    // token, so its text must not be passed on.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
  }

  // A service answer cut short in the middle of an environment value.
  support::FakeHttpServer rest;
  rest.Script("GET", "/api/paas/s1/workload",
              {200, R"({"service":{"id":"s1","env":"DB_PASSWORD=hunter2)"});
  StoreToken(home, "tok", rest.Base());
  auto r = support::RunBinary({"service", "get", "s1"}, home.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unexpected end of JSON input"), std::string::npos) << r.err;
}

TEST(Hardening, ReadsAreBoundedAndNeverBlock) {
  support::IsolatedHome home;
  // Turns an endless read or a blocked open into a failed run instead of a test that eats memory
  // or never ends.
  support::Limits limits{.memory_mb = 1024, .timeout_seconds = 30};
  fs::create_directories(home.ConfigDir());

  support::ApiFixture api;
  api.Reply("IamService/ListApps", R"(apps { id: "a1" } apps { id: "a2" })");
  api.server.AllowUnused();
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};

  // The configuration as a link to an endless device, and as a FIFO: treated as unreadable.
  fs::create_symlink("/dev/zero", home.ConfigFile());
  auto r = support::RunBinary({"app", "use", "a1"}, home.Path(), env, "", limits);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "now acting in a1\n");
  // mkfifo fails if the path exists, so whatever the first run left there has to go.
  fs::remove(home.ConfigFile());
  ASSERT_EQ(mkfifo(home.ConfigFile().c_str(), 0600), 0);
  r = support::RunBinary({"app", "use", "a2"}, home.Path(), env, "", limits);
  EXPECT_EQ(r.status, 0) << r.err;
  // A regular file here means that saving replaced the FIFO rather than writing into it, which
  // could block with no reader.
  EXPECT_TRUE(fs::is_regular_file(home.ConfigFile()));

  // Local files the user names: refused once past their bound, while reading.
  r = support::RunBinary({"instance", "create", "--name", "x", "--user-data", "@/dev/zero"},
                         home.Path(), env, "", limits);
  EXPECT_EQ(r.err, "error: /dev/zero is larger than 16 MiB\n");
  r = support::RunBinary({"service", "deploy", "s1", "--compose", "/dev/zero"}, home.Path(), env,
                         "", limits);
  EXPECT_EQ(r.err, "error: /dev/zero is larger than 256 KiB\n");
  r = support::RunBinary({"ssh-key", "import", "--name", "k", "--public-key", "/dev/zero"},
                         home.Path(), env, "", limits);
  EXPECT_EQ(r.err, "error: /dev/zero is larger than 1024 KiB\n");
  EXPECT_EQ(api.server.Calls().size(), api.Requests("IamService/ListApps").size())
      << "only app use called";

  // An answer of 16 MiB of nested arrays is refused without building it.
  support::FakeHttpServer rest;
  // 16 << 20 is 16777216 bytes, exactly 16 MiB and so not larger than it. The size limit therefore
  // does not answer for the depth check, whose error is the one expected below.
  rest.Script("GET", "/api/auth/me", {200, std::string(16 << 20, '[')});
  StoreToken(home, "tok", rest.Base());
  r = support::RunBinary({"tenant", "list"}, home.Path(), {}, "", limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exceeded max depth"), std::string::npos) << r.err;
}

TEST(Hardening, InvalidUTF8IsRefusedNamingTheFlag) {
  support::IsolatedHome home;
  support::ApiFixture api;
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};
  // Three places can catch a bad byte, each with its own wording: the parsing of a flag, the check
  // of plain arguments, and the check of the finished request, which names the field instead of
  // the flag. The byte itself is printed as an escape, so the error is valid text.
  auto r = support::RunBinary({"instance", "create", "--name", "\xff"}, home.Path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid argument \"\\xff\" for \"--name\" flag: not valid UTF-8\n");
  r = support::RunBinary({"instance", "get", "i-\xfe"}, home.Path(), env);
  EXPECT_EQ(r.err, "error: argument \"i-\\xfe\" is not valid UTF-8\n");
  r = support::RunBinary({"ssh-key", "create", "--name", "k\xff"}, home.Path(), env);
  EXPECT_EQ(r.err, "error: field name of the request is not valid UTF-8\n");
  EXPECT_FALSE(api.Called());
}

TEST(Hardening, ControlCharactersFromServersAreShownEscaped) {
  support::ApiFixture api;
  api.Reply(
      "ComputeService/ListInstances",
      "instances { id: \"i-1\" name: \"evil\\033]0;pwned\\007\\r\\302\\233x caf\\303\\251\" }");
  api.Reply("ComputeService/GetSystemLog", "content: \"line1\\n\\tline2\\033[2J\"");
  api.Fail("ComputeService/GetInstance", grpc::StatusCode::NOT_FOUND, "gone\x1b[31m");
  auto r = api.Run({"instance", "list"});
  // (Columns are measured before the escapes widen a hostile cell.)
  EXPECT_NE(r.out.find("i-1  evil\\x1b]0;pwned\\x07\\x0d\\u009bx café "), std::string::npos)
      << r.out;
  // A log is text of many lines, so its line feeds and tabs pass through, unlike those in a table
  // cell; the escape character is still made visible.
  r = api.Run({"instance", "log", "i-1"});
  EXPECT_EQ(r.out, "line1\n\tline2\\x1b[2J\n");

  support::IsolatedHome home;
  // The real binary reports a refusal on both streams, with Error on standard output and error on
  // standard error, so the escaping has to hold for each.
  auto p = support::RunBinary({"instance", "get", "i-1"}, home.Path(),
                              {{"ORBELIN_GRPC", api.server.Address()}, {"ORBELIN_TOKEN", "tok"}});
  EXPECT_EQ(p.out, "Error: rpc error: code = NotFound desc = gone\\x1b[31m\n");
  EXPECT_EQ(p.err, "error: rpc error: code = NotFound desc = gone\\x1b[31m\n");
}

// A name cannot pass for a row, a column or reordered text: line feeds and tabs inside server
// values are escaped in text output, and so are the line separators and bidirectional controls
// everywhere; JSON carries the values unchanged.
TEST(Hardening, ServerValuesCannotForgeRows) {
  support::ApiFixture api;
  api.Reply(
      "StorageService/ListVolumes",
      "volumes { id: \"vol-1\" name: \"data\\nvol-999  name=root-disk size=1GB\" }"
      " volumes { id: \"vol-2\" name: \"a\\tb\\342\\200\\250c\\342\\200\\256gpj.exe\\330\\234\" }");
  api.Reply("ComputeService/StopInstance",
            "id: \"op-1\" state: OPERATION_STATE_PENDING message: \"x\\nop-2\"");
  auto r = api.Run({"volume", "list"});
  EXPECT_EQ(r.out,
            "vol-1  name=data\\nvol-999  name=root-disk size=1GB size=0GB type= "
            "state=RESOURCE_STATE_UNSPECIFIED attached=\n"
            "vol-2  name=a\\tb\\u2028c\\u202egpj.exe\\u061c size=0GB type= "
            "state=RESOURCE_STATE_UNSPECIFIED attached=\n");
  r = api.Run({"instance", "stop", "i-1"});
  EXPECT_EQ(r.out, "operation op-1 (OPERATION_STATE_PENDING)\n");
  r = api.Run({"volume", "list", "-o", "json"});
  EXPECT_NE(r.out.find(R"("name":"data\nvol-999  name=root-disk size=1GB")"), std::string::npos)
      << r.out;
  {
    // A list's texts are looked at on the wire to see whether any needs escaping: a backslash
    // alone stays as it is in text and is doubled in tsv's cells.
    support::ApiFixture one;
    one.Reply("StorageService/ListVolumes", R"(volumes { id: "vol-3" name: "a\\b" })");
    auto v = one.Run({"volume", "list"});
    EXPECT_EQ(v.out.rfind("vol-3  name=a\\b size=", 0), 0u) << v.out;
    v = one.Run({"volume", "list", "-o", "tsv"});
    EXPECT_EQ(v.out.rfind("vol-3\ta\\\\b\t", 0), 0u) << v.out;
  }

  // Nor can their refusals, over gRPC or REST.
  api.Fail("StorageService/GetVolume", grpc::StatusCode::NOT_FOUND, "no\nvol-9  name=forged");
  r = api.Run({"volume", "get", "vol-1"});
  EXPECT_EQ(r.out, "Error: rpc error: code = NotFound desc = no\\nvol-9  name=forged\n");
  support::FakeHttpServer rest;
  rest.Script("GET", "/api/auth/me", {403, R"({"message":"denied\nt-9  forged"})"});
  r = support::RunCli({"tenant", "list"}, nullptr, support::RESTFactory(rest.Base()));
  EXPECT_EQ(r.out, "Error: denied\\nt-9  forged (403)\n");
  // Nor a tag of a described instance, in text or tsv.
  api.Reply("ComputeService/GetInstance",
            "id: \"i-1\" tags { key: \"env\" value: \"a\\nlast operation\\tforged\" }");
  for (const char* empty :
       {"NetworkService/ListSshKeys", "NetworkService/ListFirewalls", "StorageService/ListVolumes",
        "NetworkService/ListFloatingIps", "OperationService/ListOperations"}) {
    api.Reply(empty, "");
  }
  for (const char* mode : {"text", "tsv"}) {
    r = api.Run({"instance", "describe", "i-1", "-o", mode});
    EXPECT_EQ(r.out.find("\nlast operation\tforged"), std::string::npos) << mode << r.out;
    EXPECT_NE(r.out.find("env=a\\nlast operation\\tforged"), std::string::npos) << mode << r.out;
  }
}

TEST(Hardening, AWaitForAnotherProcesssRefreshIsAnnounced) {
  support::IsolatedHome home;
  support::FakeIdp idp;
  home.StoreSession(nlohmann::json{{"rest_endpoint", idp.Base()},
                                   {"token", "old"},
                                   {"refresh_token", "rt"},
                                   {"expires_at", "2000-01-01T00:00:00Z"}}
                        .dump());
  // This process holds the refresh lock, as a stopped process would.
  const std::string lock_path = home.ConfigFile() + ".lock";
  support::HeldLock lock(lock_path);
  ASSERT_TRUE(lock.Held());
  // Released once the command waits for it.
  std::thread release([&lock, &lock_path] {
    // Releasing any earlier could let the command take the lock at once, and the notice would
    // never be printed. It needs a thread of its own because RunBinary returns only when the
    // command has ended.
    support::Eventually([&] { return support::HeldLock::Awaited(lock_path); });
    lock.Release();
  });
  auto r = support::RunBinary({"token"}, home.Path());
  release.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "waiting for another orbelin process to finish refreshing the session (lock file " +
                lock_path + ")\n");
  // The notice goes to standard error alone, so a script reading standard output gets just the
  // token. It is the one the identity server issued last, not the stored "old", which shows that
  // the refresh went ahead after the wait.
  EXPECT_EQ(r.out, idp.LastAccessToken() + "\n");
}

}  // namespace
