// Injected faults, with the real binary: the identity service failing, breaking off or never
// answering during a refresh, a signal in the middle of one, the API going away during --wait,
// a REST answer cut short, a configuration path that is a directory. Each ends in a clear error
// with nothing stored half-way and no lock left held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/api_fixture.h"
#include "support/http_server.h"
#include "support/idp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on a free loopback port.
int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections on loopback and answers each with a fixed text, then closes: a server
// that breaks off mid-answer.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[8192];
        (void)recv(c, buf, sizeof buf, 0);
        (void)send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Listens and never accepts: the kernel completes each connection, then nothing ever answers.
class SilentServer {
 public:
  SilentServer() { fd_ = ListenOnLoopback(port_); }
  ~SilentServer() { close(fd_); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An expired session with a refresh token, against the identity service at rest.
void StoreExpiredSession(const support::IsolatedHome& home, const std::string& rest) {
  home.StoreSession(nlohmann::json{{"rest_endpoint", rest},
                                   {"token", "old-access-token"},
                                   {"refresh_token", "rt-0123456789"},
                                   {"expires_at", "2000-01-01T00:00:00Z"}}
                        .dump());
}

bool LockIsFree(const std::string& path) { return support::HeldLock::Free(path); }

TEST(Faults, ARefreshThatFailsLeavesTheSessionAsItWas) {
  support::FakeIdp idp;
  RawServer cut(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n"
      "{\"access_token\":\"new-");
  RawServer closed("");
  SilentServer silent;  // the identity client's 15-second limit ends the wait
  const auto discovery = [&idp](const std::string& token_endpoint) {
    return nlohmann::json{{"issuer", idp.Issuer()},
                          {"authorization_endpoint", idp.Issuer() + "/authorize"},
                          {"token_endpoint", token_endpoint},
                          {"jwks_uri", idp.Issuer() + "/keys"}}
        .dump();
  };
  const std::string well_known = "/iam/common/.well-known/openid-configuration";
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"answers 500", idp.Issuer() + "/token"},
      {"breaks off mid-answer", cut.Base() + "/token"},
      {"closes without answering", closed.Base() + "/token"},
      {"never answers", silent.Base() + "/token"},
  };
  idp.Script("POST", "/iam/common/token", {500, R"({"error":"server_error"})"});
  for (const auto& [what, endpoint] : faults) {
    support::IsolatedHome home;
    StoreExpiredSession(home, idp.Base());
    idp.ClearScript("GET", well_known);
    idp.Script("GET", well_known, {200, discovery(endpoint)});
    const std::string before = Read(home.ConfigFile());
    const auto r = support::RunBinary({"token"}, home.Path());
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err.rfind("error: session expired; run orbelin login: ", 0), 0u) << what << r.err;
    EXPECT_EQ(r.out.find("rt-0123456789"), std::string::npos);
    EXPECT_EQ(r.err.find("rt-0123456789"), std::string::npos);
    EXPECT_EQ(Read(home.ConfigFile()), before) << what;
    EXPECT_TRUE(LockIsFree(home.ConfigFile() + ".lock")) << what;
  }
}

// The token endpoint answered (and rotated the refresh token), but the new token could not be
// verified because the key set was out of reach: the command fails, and the new refresh token
// is the stored session, so the next command refreshes with it instead of a spent one.
TEST(Faults, AnAnswerThatCannotBeVerifiedStillKeepsTheRotatedRefreshToken) {
  support::FakeIdp idp;
  support::IsolatedHome home;
  StoreExpiredSession(home, idp.Base());
  idp.Script("GET", "/iam/common/keys", {503, "unavailable"});
  auto r = support::RunBinary({"token"}, home.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: session expired; run orbelin login: ", 0), 0u) << r.err;
  const nlohmann::json stored = nlohmann::json::parse(Read(home.ConfigFile()));
  const std::string rotated = stored.value("refresh_token", "");
  EXPECT_NE(rotated, "rt-0123456789");
  EXPECT_EQ(rotated.rfind("rt-", 0), 0u) << stored.dump();
  EXPECT_EQ(stored.value("token", ""), "old-access-token");
  EXPECT_TRUE(LockIsFree(home.ConfigFile() + ".lock"));
  // Once the keys are back, the stored token refreshes the session.
  idp.ClearScript("GET", "/iam/common/keys");
  r = support::RunBinary({"token"}, home.Path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idp.Requests("POST", "/iam/common/token").back().Form("refresh_token"), rotated);
}

// The server rotates the refresh token when it answers: a signal that arrives while the refresh
// is under way waits until the new session is on disk, then ends the process.
TEST(Faults, ASignalDuringARefreshWaitsForTheNewSessionAndReleasesTheLock) {
  support::FakeIdp idp;
  idp.token_delay_ms = 1500;  // long enough for the signal to arrive while it waits
  for (int sig : {SIGTERM, SIGINT}) {
    support::IsolatedHome home;
    StoreExpiredSession(home, idp.Base());
    const std::string before = Read(home.ConfigFile());
    std::atomic<pid_t> pid{0};
    support::Limits limits;
    limits.pid = &pid;
    support::ProcessResult r;
    const int issued = idp.TokensIssued();
    std::thread run([&] { r = support::RunBinary({"token"}, home.Path(), {}, "", limits); });
    // Signalled while it waits for the identity service's answer, holding the lock.
    ASSERT_TRUE(
        support::Eventually([&] { return pid.load() != 0 && idp.TokensIssued() > issued; }));
    EXPECT_FALSE(LockIsFree(home.ConfigFile() + ".lock")) << "the refresh holds the lock";
    kill(pid.load(), sig);
    run.join();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, "") << "the signal ends the command once the session is saved";
    const std::string after = Read(home.ConfigFile());
    EXPECT_NE(after, before);
    EXPECT_EQ(after.find("rt-0123456789"), std::string::npos) << after;
    EXPECT_NE(after.find("\"refresh_token\": \"rt-"), std::string::npos) << after;
    EXPECT_TRUE(LockIsFree(home.ConfigFile() + ".lock"));
    for (const auto& e : fs::directory_iterator(home.ConfigDir())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// app use while another process refreshes: the refreshed session must survive the app change
// (it used to be written over with the session app use had read, ending it at the next refresh).
TEST(Faults, AChangeOfAppKeepsASessionRefreshedMeanwhile) {
  support::IsolatedHome home;
  StoreExpiredSession(home, "http://127.0.0.1:1");
  support::HeldLock lock(home.ConfigFile() + ".lock");  // this test is the refreshing process
  ASSERT_TRUE(lock.Held());
  // app use looks the app up with the session in force.
  support::ApiFixture api;
  api.Reply("IamService/ListApps", R"(apps { id: "a9" })");
  support::ProcessResult r;
  std::thread run([&] {
    r = support::RunBinary({"app", "use", "a9"}, home.Path(),
                           {{"ORBELIN_GRPC", api.server.Address()}});
  });
  // app use waits for the lock; then this process finishes its refresh.
  ASSERT_TRUE(
      support::Eventually([&] { return support::HeldLock::Awaited(home.ConfigFile() + ".lock"); }));
  home.StoreSession(nlohmann::json{{"endpoint", api.server.Address()},
                                   {"rest_endpoint", "http://127.0.0.1:1"},
                                   {"token", "new-access"},
                                   {"refresh_token", "rt-new"},
                                   {"expires_at", "2100-01-01T00:00:00Z"}}
                        .dump());
  lock.Release();
  run.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto saved = nlohmann::json::parse(Read(home.ConfigFile()));
  EXPECT_EQ(saved["app"], "a9");
  EXPECT_EQ(saved["refresh_token"], "rt-new");
  EXPECT_EQ(saved["token"], "new-access");
  EXPECT_EQ(api.server.Calls().back().Meta("authorization"), "Bearer new-access");
}

TEST(Faults, TheAPIGoingAwayDuringAWaitIsAClearError) {
  auto api = std::make_unique<support::ApiFixture>();
  api->Reply("ComputeService/StartInstance", support::OpText("op-1", "OPERATION_STATE_PENDING"));
  api->Reply("OperationService/GetOperation", support::OpText("op-1", "OPERATION_STATE_RUNNING"));
  support::IsolatedHome home;
  support::ProcessResult r;
  std::thread run([&] {
    r = support::RunBinary({"instance", "start", "i-1", "--wait", "--timeout", "3s"}, home.Path(),
                           {{"ORBELIN_GRPC", api->server.Address()}, {"ORBELIN_TOKEN", "tok"}});
  });
  // The server stops once the wait is under way.
  ASSERT_TRUE(
      support::Eventually([&] { return !api->Requests("OperationService/GetOperation").empty(); }));
  api.reset();
  run.join();
  // gRPC reports a server that shuts down mid-call as cancelled: the wait ends with the call's
  // error. One that is gone is unavailable, a transient fault the wait polls through until
  // its --timeout. Either way standard error says how to pick the operation up.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("operation op-1 (OPERATION_STATE_PENDING)\nwaiting\nError: ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.err.rfind("operation op-1 continues on the server; follow it with: orbelin "
                        "operation wait op-1\nerror: ",
                        0),
            0u)
      << r.err;
}

TEST(Faults, ARESTAnswerCutShortAndAConfigurationThatIsADirectory) {
  RawServer cut(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
      "{\"id\":\"u1\",\"tenants\":[");
  support::IsolatedHome home;
  auto r = support::RunBinary({"tenant", "list"}, home.Path(),
                              {{"ORBELIN_REST", cut.Base()}, {"ORBELIN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: reach " + cut.Base() + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("ID"), std::string::npos) << "nothing printed from a partial answer";

  fs::create_directories(home.ConfigFile());
  support::ApiFixture api;
  api.Reply("IamService/ListApps", R"(apps { id: "a1" })");
  r = support::RunBinary({"app", "use", "a1"}, home.Path(),
                         {{"ORBELIN_GRPC", api.server.Address()}, {"ORBELIN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + home.ConfigFile() + ": is a directory\n");
}

// A write whose answer was lost may have been carried out: the error says so and names what
// to check, so a script does not simply send it again. A read, or a write refused before it
// went out, says nothing of the kind.
TEST(Faults, AWriteWhoseAnswerWasLostSaysWhatToCheck) {
  support::IsolatedHome home;
  const std::string note =
      "note: the request may have reached the server; check with orbelin instance list or "
      "orbelin operation list before retrying\n";
  support::ApiFixture api;
  api.Fail("ComputeService/CreateInstance", grpc::StatusCode::UNAVAILABLE, "Socket closed");
  api.Fail("ComputeService/DeleteInstance", grpc::StatusCode::DEADLINE_EXCEEDED, "late");
  api.Fail("ComputeService/GetInstance", grpc::StatusCode::UNAVAILABLE, "Socket closed");
  const std::map<std::string, std::string> env = {{"ORBELIN_GRPC", api.server.Address()},
                                                  {"ORBELIN_TOKEN", "tok"}};
  auto r = support::RunBinary({"instance", "create", "--name", "web"}, home.Path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, note + "error: rpc error: code = Unavailable desc = Socket closed\n");
  r = support::RunBinary({"instance", "delete", "i-1", "--yes"}, home.Path(), env);
  EXPECT_EQ(r.err, note + "error: rpc error: code = DeadlineExceeded desc = late\n");
  r = support::RunBinary({"instance", "get", "i-1"}, home.Path(), env);
  EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
  EXPECT_EQ(api.Requests("ComputeService/CreateInstance").size(), 1u) << "writes are sent once";
  // Any procedure by name: a write is told from a read by its name.
  r = support::RunBinary({"api", "ComputeService/CreateInstance"}, home.Path(), env);
  EXPECT_EQ(r.err.rfind("note: the request may have reached the server; check with orbelin "
                        "operation list before retrying\n",
                        0),
            0u)
      << r.err;

  // Over REST: a connection cut after the request went out, a gateway that gave up waiting
  // (504: the write may have gone through), and one never made.
  for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{",
                             "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n"}) {
    RawServer server(answer);
    r = support::RunBinary({"service", "rename", "svc-1", "web2"}, home.Path(),
                           {{"ORBELIN_REST", server.Base()}, {"ORBELIN_TOKEN", "tok"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("note: the request may have reached the server; check with orbelin "
                          "service list or orbelin operation list before retrying\nerror: ",
                          0),
              0u)
        << r.err;
  }
  int port = 0;
  close(ListenOnLoopback(port));
  r = support::RunBinary(
      {"service", "rename", "svc-1", "web2"}, home.Path(),
      {{"ORBELIN_REST", "http://127.0.0.1:" + std::to_string(port)}, {"ORBELIN_TOKEN", "tok"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
}

// A one-key stack applied by the real binary against a fake API, whose answers a test scripts.
class StackOverFake : public testing::Test {
 protected:
  StackOverFake() {
    std::ofstream(dir_.Path() + "/key.pub") << "ssh-ed25519 AAAA me@host\n";
    std::ofstream(dir_.Path() + "/web.yaml")
        << "name: web\nssh_keys:\n  - {name: deploy, public_key_file: key.pub}\n";
    for (const char* empty : {"NetworkService/ListFirewalls", "StorageService/ListVolumes",
                              "ComputeService/ListInstances", "NetworkService/ListFloatingIps"}) {
      api_.Reply(empty, "");
    }
    // The stack's lock: taken and given back.
    api_.Reply("NetworkService/CreateSshKey",
               R"(key { id: "key-9" name: "orbelin-stack-lock-web" })");
    api_.Reply("NetworkService/DeleteSshKey", R"(id: "op-9" state: OPERATION_STATE_DONE)");
  }
  support::ProcessResult Apply() {
    return support::RunBinary({"stack", "apply", "-f", dir_.Path() + "/web.yaml"}, home_.Path(),
                              {{"ORBELIN_GRPC", api_.server.Address()}, {"ORBELIN_TOKEN", "tok"}});
  }
  support::IsolatedHome home_;
  support::TempDir dir_;
  support::ApiFixture api_;
};

// A stack's create whose answer was lost is not simply "not done": it may have been made, and
// the next plan finds it by its mark.
TEST_F(StackOverFake, AChangeWhoseAnswerWasLostMayHaveBeenDone) {
  api_.Reply("NetworkService/ListSshKeys", "");
  api_.Fail("NetworkService/ImportSshKey", grpc::StatusCode::UNAVAILABLE, "Socket closed");
  const auto r = Apply();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not done:\n  + ssh key deploy (may have been done; the next plan will "
                       "show it)\n"),
            std::string::npos)
      << r.err;
}

// Beside the lock: a create that finds an older namesake with the mark right after it (another
// apply's, made at the same moment) deletes its own and goes on with the older one.
TEST_F(StackOverFake, ACreateYieldsToAnOlderTwin) {
  // The lock's two looks and the plan's read find nothing; after the import, the twin.
  for (int i = 0; i < 3; ++i) api_.Reply("NetworkService/ListSshKeys", "");
  api_.Reply("NetworkService/ListSshKeys",
             R"(keys { id: "key-1" name: "deploy" tags { key: "orbelin-stack" value: "web" }
                       created_at { seconds: 100 } }
                keys { id: "key-2" name: "deploy" tags { key: "orbelin-stack" value: "web" }
                       created_at { seconds: 101 } })");
  api_.Reply("NetworkService/ImportSshKey", R"(id: "key-2" name: "deploy")");
  api_.Reply("OperationService/GetOperation", R"(id: "op-9" state: OPERATION_STATE_DONE)");
  const auto r = Apply();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api_.Requests("NetworkService/DeleteSshKey"),
            (std::vector<std::string>{R"(id: "key-2")", R"(id: "key-9")"}));
}

}  // namespace
