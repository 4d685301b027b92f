// The real binary against a loopback API and identity provider, with HOME in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cliconf/config.h"
#include "support/cli.h"
#include "support/grpc_server.h"
#include "support/idp.h"
#include "text/json.h"
#include "text/timefmt.h"

namespace {

using namespace std::chrono_literals;

// The full gRPC method path serves both to script the reply and to pick out the recorded calls.
const std::string kList = "/orbelin.v1.ComputeService/ListInstances";

// Returns the raw bytes of the saved configuration, so the test can compare the file itself and
// not just its parsed values. A missing file gives an empty string.
std::string ReadConfig(const std::string& home) {
  std::ifstream in(home + "/.orbelin/config.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RefreshStorm, ParallelProcessesRefreshOnce) {
  support::FakeIdp idp;
  idp.token_delay_ms = 300;  // keep the refresh in flight while the others start
  support::FakeGrpcServer api;
  api.Reply(kList, orbelin::v1::ListInstancesResponse());
  support::TempDir home;
  // The stored token is still valid for 30 seconds, yet the test expects it to be replaced, so the
  // refresh has to happen ahead of the expiry.
  const std::string expires = text::FormatRFC3339(std::chrono::system_clock::now() + 30s);
  support::StoreSession(home.Path(), R"({"endpoint":")" + api.Address() + R"(","rest_endpoint":")" +
                                         idp.Base() +
                                         R"(","app":"app_s","token":"old","refresh_token":"rt-0",)"
                                         R"("expires_at":")" +
                                         expires + R"(","client_id":"cli"})");

  constexpr int kProcesses = 8;
  // The vector gets its full size before the threads start. Each thread then writes only its own
  // slot, so no lock is needed and nothing is moved under it.
  std::vector<support::ProcessResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // results are shared by reference.
    threads.emplace_back([&, i] {
      results[i] = support::RunBinary({"instance", "list"}, home.Path());
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID  NAME  TYPE  REGION  STATE\n");
  }
  // The processes share nothing but the home folder, so the seven that did not refresh must wait
  // and take the new token from the saved file.
  EXPECT_EQ(idp.Requests("POST", "/iam/common/token").size(), 1u) << "exactly one refresh";
  const std::string fresh = idp.LastAccessToken();
  const auto calls = api.Calls(kList);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kProcesses));
  for (const auto& c : calls) {
    // No process may fall back to the old token, even though it had not yet expired.
    EXPECT_EQ(c.Meta("authorization"), "Bearer " + fresh);
    EXPECT_EQ(c.Meta("x-orbelin-app"), "app_s");
  }
  // The file is whole and current.
  support::IsolatedHome env;
  // Load runs in the test process, so HOME must point to the folder the binaries used.
  env.Set("HOME", home.Path().c_str());
  const cliconf::Config saved = cliconf::Load();
  EXPECT_EQ(saved.Token, fresh);
  // The refresh also replaced rt-0 with rt-1. The new one has to be saved, or the next refresh
  // would present the old one.
  EXPECT_EQ(saved.RefreshToken, "rt-1");
  EXPECT_EQ(saved.ClientID, "cli");
  // Writing the loaded values out again must give the same bytes, which would fail if parallel
  // writers had mixed or cut short the file.
  EXPECT_EQ(ReadConfig(home.Path()), cliconf::Marshal(saved));
}

TEST(DialFromConfig, MetadataFromTheConfiguration) {
  support::FakeGrpcServer api;
  api.Reply(kList, orbelin::v1::ListInstancesResponse());
  support::TempDir home;
  // A fresh configuration: no session, so no call the service could only refuse.
  auto r = support::RunBinary({"instance", "list"}, home.Path(), {{"ORBELIN_GRPC", api.Address()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");
  EXPECT_TRUE(api.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/.orbelin")) << "reading writes nothing";

  // ORBELIN_TOKEN wins over an expired stored session, which is not refreshed.
  support::StoreSession(
      home.Path(), R"({"token":"old","refresh_token":"rt","expires_at":"2000-01-01T00:00:00Z",)"
                   R"("rest_endpoint":"http://127.0.0.1:1"})");
  r = support::RunBinary({"instance", "list", "--app", "a1"}, home.Path(),
                         {{"ORBELIN_GRPC", api.Address()}, {"ORBELIN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The stored refresh address has no listener, so success here also shows that no refresh was
  // needed.
  EXPECT_EQ(api.Calls().back().Meta("authorization"), "Bearer env-tok");
  EXPECT_EQ(api.Calls().back().Meta("x-orbelin-app"), "a1");
  r = support::RunBinary({"instance", "list"}, home.Path(),
                         {{"ORBELIN_GRPC", api.Address()}, {"ORBELIN_TOKEN", "env-tok"}});
  // Neither the flag nor the stored session names an app, so the default one is sent.
  EXPECT_EQ(api.Calls().back().Meta("x-orbelin-app"), "app_default");

  // Without it, the refresh fails and nothing is dialled.
  const size_t before = api.Calls().size();
  r = support::RunBinary({"instance", "list"}, home.Path(), {{"ORBELIN_GRPC", api.Address()}});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is compared, because the rest holds the connection error.
  // Searching from position 0 makes this a prefix test.
  EXPECT_EQ(r.err.rfind("error: session expired; run orbelin login: iam: discovery: Get ", 0), 0u)
      << r.err;
  EXPECT_EQ(api.Calls().size(), before);

  // Nothing listens at the API address: the call is Unavailable.
  support::TempDir other;
  // A second, empty home keeps the expired session out of these cases, so the address is the only
  // thing that can fail.
  r = support::RunBinary({"instance", "get", "i-1"}, other.Path(),
                         {{"ORBELIN_GRPC", "127.0.0.1:1"}, {"ORBELIN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: rpc error: code = Unavailable desc = connection refused: nothing listens at "
            "127.0.0.1:1, the address of ORBELIN_GRPC; is the service running? the local sandbox "
            "starts with orbelin-sandbox start\n");
  // The REST side says the same of its address.
  r = support::RunBinary({"tenant", "list"}, other.Path(),
                         {{"ORBELIN_REST", "http://127.0.0.1:1"}, {"ORBELIN_TOKEN", "env-tok"}});
  EXPECT_EQ(r.status, 1);
  const std::string said =
      "; nothing listens at http://127.0.0.1:1, the address of ORBELIN_REST; is the service "
      "running? the local sandbox starts with orbelin-sandbox start\n";
  // The length is checked first: on a shorter message the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(r.err.size(), said.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - said.size()), said) << r.err;
}

}  // namespace
