// The real orbelin binary against the real orbelin-sandbox, started on free loopback ports with
// a temporary data directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>
#include <sstream>
#include <thread>

#include "support/cli.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// One sandbox process; stopped with SIGTERM when the object goes.
class Sandbox {
 public:
  Sandbox(const std::string& data, int grpc_port, int http_port)
      : grpc_("127.0.0.1:" + std::to_string(grpc_port)),
        http_("127.0.0.1:" + std::to_string(http_port)),
        data_(data) {
    std::vector<std::string> args = {SandboxPath(), "serve", "--grpc", grpc_, "--http", http_,
                                     "--data", data_, "--operation-duration", "600ms"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (data_ + ".log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && !(Answers(grpc_port) && Answers(http_port)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Sandbox() { Stop(); }
  int Stop() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::map<std::string, std::string> Env() const {
    return {{"ORBELIN_GRPC", grpc_}, {"ORBELIN_REST", "http://" + http_}};
  }
  std::string Token(const std::string& lifetime = "1h") const {
    FILE* p = popen((SandboxPath() + " token --http " + http_ + " --data " + data_ +
                     " --token-lifetime " + lifetime)
                        .c_str(),
                    "r");
    std::string out;
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
  }
  static std::string SandboxPath() { return ORBELIN_SANDBOX_BINARY; }

 private:
  std::string grpc_, http_, data_;
  pid_t pid_ = -1;
};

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
  EXPECT_EQ(r.err, "error: rpc error: code = Unauthenticated desc = no access token\n");

  r = support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox->Token());
  ASSERT_EQ(r.status, 0) << r.err;

  r = run({"instance", "create", "--name", "web", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "operation op-1 (OPERATION_STATE_PENDING) resource=i-1\nwaiting\n"
            "operation op-1 OPERATION_STATE_DONE: create i-1: done\n");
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
  EXPECT_EQ(r.out,
            "ID   NAME  TYPE      REGION  STATE\ni-1  web   c1.small  local   RESOURCE_STATE_RUNNING\n");
  r = run({"operation", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("op-1  create i-1 OPERATION_STATE_DONE 100%\n"), std::string::npos);
}

TEST(SandboxTour, ParallelCreatesLoseNothing) {
  support::TempDir home, data;
  Sandbox sandbox(data.Path() + "/state", FreePort(), FreePort());
  const auto env = sandbox.Env();
  ASSERT_EQ(support::RunBinary({"login", "--with-token"}, home.Path(), env, sandbox.Token()).status,
            0);
  constexpr int kProcesses = 30;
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
  Sandbox foreign(other.Path() + "/state", FreePort(), FreePort());
  std::string token = foreign.Token();
  token.pop_back();  // the line feed
  auto r = support::RunBinary({"instance", "list"}, home.Path(),
                              {{"ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port)},
                               {"ORBELIN_TOKEN", token}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("code = Unauthenticated"), std::string::npos) << r.err;

  // Its own token, expired beyond the verifier's minute of leeway.
  token = sandbox.Token("-5m");
  token.pop_back();
  r = support::RunBinary({"instance", "list"}, home.Path(),
                         {{"ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port)},
                          {"ORBELIN_TOKEN", token}});
  EXPECT_EQ(r.err, "error: rpc error: code = Unauthenticated desc = iam: invalid token: expired\n");

  // The ports are taken: one line and status 1.
  FILE* p = popen((Sandbox::SandboxPath() + " --grpc 127.0.0.1:" + std::to_string(grpc_port) +
                   " --http 127.0.0.1:" + std::to_string(http_port) + " --data " + data.Path() +
                   "/second 2>&1")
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

}  // namespace
