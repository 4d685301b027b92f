// Two environments side by side through the real binary: a dev and a prod sandbox, one profile
// each, switched without a new sign-in; status; and an app use that checks what it stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/cli.h"
#include "support/sandbox.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TwoEnvironments : public testing::Test {
 protected:
  TwoEnvironments()
      : dev_(data_.Path() + "/dev"),
        prod_(data_.Path() + "/prod"),
        dev_grpc_(Port(dev_.Env().at("ORBELIN_GRPC"))),
        dev_http_(Port(dev_.Env().at("ORBELIN_REST"))),
        prod_grpc_(Port(prod_.Env().at("ORBELIN_GRPC"))),
        prod_http_(Port(prod_.Env().at("ORBELIN_REST"))) {}
  // The sandboxes choose their ports (no other test can take one meanwhile); these are they.
  static int Port(const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
  }

  // The binary with this HOME and no ORBELIN_* addresses: the profiles decide.
  support::ProcessResult Run(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             const std::string& input = "") {
    return support::RunBinary(args, home_.Path(), env, input);
  }
  std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

  support::TempDir data_, home_;
  support::Sandbox dev_, prod_;
  int dev_grpc_, dev_http_, prod_grpc_, prod_http_;
};

TEST_F(TwoEnvironments, ProfilesKeepEachEnvironmentsSessionAndApp) {
  auto r = Run(
      {"login", "--grpc", Addr(dev_grpc_), "--rest", "http://" + Addr(dev_http_), "--with-token"},
      {}, dev_.Token());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"profile", "create", "prod", "--grpc", Addr(prod_grpc_), "--rest",
           "http://" + Addr(prod_http_)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created profile prod\n");
  r = Run({"--profile", "prod", "login", "--with-token"}, {}, prod_.Token());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"instance", "create", "--name", "p1", "--wait", "--profile", "prod"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"app", "use", "staging", "--profile", "prod"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "now acting in app_staging\n");

  // dev (the default profile) sees none of it, and keeps its own app.
  r = Run({"instance", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("p1"), std::string::npos) << r.out;
  EXPECT_NE(ReadAll(home_.Path() + "/.orbelin/config.json").find("\"app\": \"app_default\""),
            std::string::npos);
  // prod by the variable, then as the remembered choice; the flag wins over both.
  r = Run({"instance", "list", "--app", "app_default"}, {{"ORBELIN_PROFILE", "prod"}});
  EXPECT_NE(r.out.find("p1"), std::string::npos) << r.out << r.err;
  ASSERT_EQ(Run({"profile", "use", "prod"}).status, 0);
  r = Run({"instance", "list", "--app", "app_default"});
  EXPECT_NE(r.out.find("p1"), std::string::npos) << r.out << r.err;
  r = Run({"--profile", "default", "instance", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("p1"), std::string::npos) << r.out;

  r = Run({"profile", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("*  prod"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo@example.com"), std::string::npos) << r.out;
  r = Run({"profile", "list", "-o", "json"});
  EXPECT_NE(r.out.find(R"("name":"prod","current":true)"), std::string::npos) << r.out;

  // Unknown and malformed names are refused before any file is touched.
  r = Run({"instance", "list", "--profile", "staging"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("unknown profile \"staging\" (from --profile); known profiles: default, prod"),
      std::string::npos)
      << r.err;
  for (const std::string& bad :
       std::vector<std::string>{"../escape", "a b", std::string(65, 'p'), ""}) {
    r = Run({"profile", "create", bad, "--grpc", "x:1", "--rest", "http://x"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("invalid profile name"), std::string::npos) << r.err;
  }
  struct stat st {};
  EXPECT_NE(stat((home_.Path() + "/.orbelin/escape.json").c_str(), &st), 0);
  // A gRPC address is host:port or https://host[:port]; anything else would dial nowhere.
  for (const std::string& bad :
       std::vector<std::string>{"grpc.example.com", "grpc.example.com:", "x:99999", "x:4a3",
                                "http://x:1", "https://x/path", "https://", ":443", "a b:1"}) {
    r = Run({"profile", "create", "p", "--grpc", bad, "--rest", "http://x"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("is not host:port or https://host[:port]"), std::string::npos)
        << bad << r.err;
  }
  for (const std::string& good :
       std::vector<std::string>{"grpc.example.com:443", "https://grpc.example.com",
                                "https://g.example:8443", "[::1]:9090", "127.0.0.1:1"}) {
    EXPECT_EQ(Run({"profile", "create", "ok", "--grpc", good, "--rest", "http://x"}).status, 0)
        << good;
    EXPECT_EQ(Run({"profile", "delete", "ok", "--yes"}).status, 0);
  }
  // A profile without a session says so, naming the profile, before any call.
  ASSERT_EQ(Run({"profile", "create", "ci", "--grpc", Addr(dev_grpc_), "--rest",
                 "http://" + Addr(dev_http_)})
                .status,
            0);
  r = Run({"--profile", "ci", "instance", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not signed in to profile ci; run orbelin --profile ci login\n");
  r = Run({"--profile", "ci", "status"});
  EXPECT_NE(r.err.find("run orbelin --profile ci login"), std::string::npos) << r.out << r.err;
  // Signed in, with nothing listening at its address: said at once, naming the address, the
  // profile and how to start the sandbox, and nothing else on standard error.
  const std::string gone = Addr(support::FreePort());
  ASSERT_EQ(Run({"profile", "update", "ci", "--grpc", gone}).status, 0);
  ASSERT_EQ(Run({"--profile", "ci", "login", "--with-token"}, {}, dev_.Token()).status, 0);
  r = Run({"--profile", "ci", "instance", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: rpc error: code = Unavailable desc = connection refused: nothing "
            "listens at " +
                gone +
                ", the address of profile ci; is the service running? the local "
                "sandbox starts with orbelin-sandbox start\n");
  ASSERT_EQ(Run({"profile", "delete", "ci", "--yes"}).status, 0);
  // Without a name and a terminal, the error lists the profiles.
  r = Run({"profile", "use"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: name the profile to use: default, prod\n");

  // Deleting: never the default one; the remembered choice falls back to default.
  EXPECT_EQ(Run({"profile", "delete", "default", "--yes"}).status, 1);
  r = Run({"profile", "delete", "prod", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "deleted profile prod\nnote: prod was the profile in use; now using profile default\n");
  r = Run({"instance", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("p1"), std::string::npos);
}

TEST_F(TwoEnvironments, StatusSaysWhoAgainstWhatUntilWhen) {
  const std::string token = dev_.Token();
  auto r = Run(
      {"login", "--grpc", Addr(dev_grpc_), "--rest", "http://" + Addr(dev_http_), "--with-token"},
      {}, token);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("grpc     " + Addr(dev_grpc_) + " (plaintext)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo@example.com in t_demo"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("token    in "), std::string::npos) << r.out;
  r = Run({"status", "--check", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("check":"ok: signed in as demo@example.com")"), std::string::npos)
      << r.out;
  for (const auto& out : {r.out, r.err}) {
    EXPECT_EQ(out.find(token.substr(0, token.size() - 1)), std::string::npos);
  }
  ASSERT_EQ(Run({"logout"}).status, 0);
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not signed in; run orbelin login"), std::string::npos) << r.err;
}

TEST_F(TwoEnvironments, AppUseStoresTheIdOfAnAppThatExists) {
  ASSERT_EQ(Run({"login", "--grpc", Addr(dev_grpc_), "--rest", "http://" + Addr(dev_http_),
                 "--with-token"},
                {}, dev_.Token())
                .status,
            0);
  const std::string config = home_.Path() + "/.orbelin/config.json";
  auto r = Run({"app", "use", "nonexistent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no app \"nonexistent\" is open to you"), std::string::npos) << r.err;
  r = Run({"app", "use", "stagin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Did you mean this?\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\tstaging\n"), std::string::npos) << r.err;
  // "default" names the demo tenant's top app only: the other tenant's is not open.
  r = Run({"app", "use", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "now acting in app_default\n");
  const std::string before = ReadAll(config);
  EXPECT_EQ(Run({"app", "use", "nonexistent"}).status, 1);
  EXPECT_EQ(ReadAll(config), before);

  // A stored app that is not open any more does not stop app list (nor choosing another).
  std::string text = before;
  text.replace(text.find("app_default"), 11, "app_gone");
  std::ofstream(config) << text;
  r = Run({"app", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("app_staging"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"instance", "list"}).status, 1);
  EXPECT_EQ(Run({"app", "use", "app_staging"}).status, 0);
}

TEST_F(TwoEnvironments, LoginToARemoteAPIWarnsOfALocalGRPCAddress) {
  const auto r =
      Run({"login", "--rest", "https://api.example.invalid", "--with-token"}, {}, "tok\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the gRPC address is still 127.0.0.1:9090 (this machine); give the "
                       "API's with --grpc"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// A protected profile: without a terminal a change needs --yes (or ORBELIN_YES=1) and is
// refused before it is sent; reads go as always; another profile is not concerned.
TEST_F(TwoEnvironments, AProtectedProfileRefusesAChangeWithoutYes) {
  auto r = Run(
      {"login", "--grpc", Addr(dev_grpc_), "--rest", "http://" + Addr(dev_http_), "--with-token"},
      {}, dev_.Token());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"profile", "create", "prod", "--grpc", Addr(prod_grpc_), "--rest",
           "http://" + Addr(prod_http_), "--protect"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Run({"--profile", "prod", "login", "--with-token"}, {}, prod_.Token()).status, 0);

  r = Run({"--profile", "prod", "instance", "create", "--name", "p1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: profile prod is protected: set ORBELIN_YES=1 to change something in it "
            "without a terminal\n");
  EXPECT_EQ(Run({"--profile", "prod", "instance", "list", "-o", "tsv"}).out, "");
  r = Run({"--profile", "prod", "instance", "create", "--name", "p1", "--wait"},
          {{"ORBELIN_YES", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"--profile", "prod", "instance", "delete", "i-1"});
  EXPECT_EQ(r.err,
            "error: profile prod is protected: give --yes (or set ORBELIN_YES=1) to change "
            "something in it without a terminal\n");
  EXPECT_EQ(Run({"--profile", "prod", "instance", "list", "-o", "tsv", "--columns", "ID"}).out,
            "i-1\n");
  r = Run({"--profile", "prod", "instance", "delete", "i-1", "--yes", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_NE(Run({"profile", "list"}).out.find("prod (protected)"), std::string::npos);
  EXPECT_NE(Run({"--profile", "prod", "status"}).out.find("protected"), std::string::npos);
  EXPECT_EQ(Run({"instance", "create", "--name", "d1"}).status, 0);  // dev is not protected
  ASSERT_EQ(Run({"profile", "update", "prod", "--no-protect"}).status, 0);
  EXPECT_EQ(Run({"--profile", "prod", "instance", "create", "--name", "p2"}).status, 0);
}

}  // namespace
