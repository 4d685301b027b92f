// The sandbox refuses what a cloud refuses, through its own contract: nothing starts on an
// instance being deleted, what the service assigns is not taken from callers, references must
// exist in the caller's app; and its own command line means what it says.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "orbelinsdk/client.h"
#include "support/cli.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

using namespace orbelin::v1;
using namespace std::chrono_literals;

// The gRPC error of f, "" when it succeeds.
template <typename F>
std::string Refusal(F f) {
  try {
    f();
  } catch (const orbelin::Error& e) {
    return e.what();
  }
  return "";
}

// The sandbox's command line: exit status and standard error.
using support::SandboxCommand;

class Refusals : public testing::Test {
 protected:
  Refusals()
      : sandbox_(data_.Path() + "/state", grpc_port_, support::FreePort(), "1h",
                 {"--operation-duration", "5s"}) {}

  // A client of the sandbox with the token of user (the demo user by default).
  std::pair<std::shared_ptr<orbelinsdk::Client>, net::Context> As(const std::string& user = "") {
    auto client = orbelinsdk::Client::Dial(
        "127.0.0.1:" + std::to_string(grpc_port_),
        {orbelinsdk::WithToken(support::Bare(sandbox_.Token("1h", user)))});
    return {client, client->Context(net::Context::Background())};
  }

  support::TempDir data_;
  int grpc_port_ = support::FreePort();
  support::Sandbox sandbox_;
};

TEST_F(Refusals, NothingHappensToAnInstanceBeingDeleted) {
  auto [c, ctx] = As();
  CreateInstanceRequest create;
  create.mutable_instance()->set_name("doomed");
  const Operation made = orbelinsdk::Call(ctx, *c, &ComputeService::Stub::CreateInstance, create);
  CreateVolumeRequest volume;
  volume.mutable_volume()->set_name("data");
  volume.mutable_volume()->set_size_gb(1);
  const Operation vop = orbelinsdk::Call(ctx, *c, &StorageService::Stub::CreateVolume, volume);
  InstanceActionRequest id;
  id.set_id(made.resource_id());
  orbelinsdk::Call(ctx, *c, &ComputeService::Stub::DeleteInstance, id);

  const std::string deleting =
      "code = FailedPrecondition desc = instance " + made.resource_id() + " is being deleted";
  EXPECT_NE(Refusal([&, &c = c, &ctx = ctx] {
              orbelinsdk::Call(ctx, *c, &ComputeService::Stub::StartInstance, id);
            }).find(deleting),
            std::string::npos);
  AttachVolumeRequest attach;
  attach.set_id(vop.resource_id());
  attach.set_instance_id(made.resource_id());
  EXPECT_NE(Refusal([&, &c = c, &ctx = ctx] {
              orbelinsdk::Call(ctx, *c, &StorageService::Stub::AttachVolume, attach);
            }).find(deleting),
            std::string::npos);
  GetVolumeRequest get;
  get.set_id(vop.resource_id());
  EXPECT_EQ(orbelinsdk::Call(ctx, *c, &StorageService::Stub::GetVolume, get).attached_to(), "");
}

TEST_F(Refusals, ServerFieldsAreTheServersAndReferencesMustExist) {
  // Ann's firewall, in her tenant's app.
  auto [ann, ann_ctx] = As("ann@acme.example");
  CreateFirewallRequest fw;
  fw.set_name("theirs");
  const Operation theirs =
      orbelinsdk::Call(ann_ctx, *ann, &NetworkService::Stub::CreateFirewall, fw);

  auto [c, ctx] = As();
  struct Case {
    const char* what;
    std::function<void(Instance&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an SSH key that does not exist", [](Instance& in) { in.add_ssh_keys("key-999"); },
       "code = NotFound desc = ssh key key-999 not found"},
      {"another tenant's firewall",
       [&](Instance& in) { in.add_security_groups(theirs.resource_id()); },
       "code = NotFound desc = firewall " + theirs.resource_id() + " not found"},
  };
  for (const Case& k : cases) {
    CreateInstanceRequest req;
    req.mutable_instance()->set_name("x");
    k.set(*req.mutable_instance());
    EXPECT_NE(Refusal([&, &c = c, &ctx = ctx] {
                orbelinsdk::Call(ctx, *c, &ComputeService::Stub::CreateInstance, req);
              }).find(k.error),
              std::string::npos)
        << k.what;
  }
  CreateInstanceRequest req;
  req.mutable_instance()->set_name("mine");
  req.mutable_instance()->set_public_ip("203.0.113.7");
  req.mutable_instance()->set_public_dns("bank.example");
  const Operation op = orbelinsdk::Call(ctx, *c, &ComputeService::Stub::CreateInstance, req);
  GetInstanceRequest get;
  get.set_id(op.resource_id());
  const Instance in = orbelinsdk::Call(ctx, *c, &ComputeService::Stub::GetInstance, get);
  EXPECT_EQ(in.public_ip(), "");
  EXPECT_EQ(in.public_dns(), "");
}

// What the sandbox answers is true of the whole store: a list's total counts every item, not
// the page; operations come newest first, and a token keeps its place while new ones arrive;
// a container the service does not run is NotFound, with nothing made up for it.
TEST_F(Refusals, TotalsOrderAndNamesAreTrue) {
  auto [c, ctx] = As();
  const int before =
      orbelinsdk::Call(ctx, *c, &OperationService::Stub::ListOperations, ListOperationsRequest())
          .meta()
          .total();
  for (int i = 0; i < 3; ++i) {
    CreateVolumeRequest v;
    v.mutable_volume()->set_name("v" + std::to_string(i));
    v.mutable_volume()->set_size_gb(1);
    orbelinsdk::Call(ctx, *c, &StorageService::Stub::CreateVolume, v);
    CreateSshKeyRequest k;
    k.set_name("k" + std::to_string(i));
    orbelinsdk::Call(ctx, *c, &NetworkService::Stub::CreateSshKey, k);
  }
  ListVolumesRequest volumes;
  volumes.mutable_page()->set_page_size(2);
  const auto vpage = orbelinsdk::Call(ctx, *c, &StorageService::Stub::ListVolumes, volumes);
  EXPECT_EQ(vpage.volumes_size(), 2);
  EXPECT_EQ(vpage.meta().total(), 3);
  ListSshKeysRequest keys;
  keys.mutable_page()->set_page_size(1);
  EXPECT_EQ(orbelinsdk::Call(ctx, *c, &NetworkService::Stub::ListSshKeys, keys).meta().total(), 3);

  // Three volume operations, newest first; a page token holds its place while a fourth comes.
  ListOperationsRequest ops;
  ops.mutable_page()->set_page_size(2);
  const auto first = orbelinsdk::Call(ctx, *c, &OperationService::Stub::ListOperations, ops);
  ASSERT_EQ(first.operations_size(), 2);
  const auto number = [](const std::string& id) { return std::stoi(id.substr(id.find('-') + 1)); };
  EXPECT_GT(number(first.operations(0).id()), number(first.operations(1).id()));
  EXPECT_EQ(first.meta().total(), before + 3);
  CreateVolumeRequest later;
  later.mutable_volume()->set_name("later");
  later.mutable_volume()->set_size_gb(1);
  const Operation newest = orbelinsdk::Call(ctx, *c, &StorageService::Stub::CreateVolume, later);
  ops.mutable_page()->set_page_token(first.meta().next_page_token());
  const auto second = orbelinsdk::Call(ctx, *c, &OperationService::Stub::ListOperations, ops);
  ASSERT_GE(second.operations_size(), 1);
  // The page after the first goes on below it: the third volume's operation, not the newest.
  EXPECT_EQ(number(second.operations(0).id()), number(first.operations(1).id()) - 1);
  EXPECT_NE(second.operations(0).id(), newest.id());

  // The CLI's --limit 3 is the three newest.
  auto env = sandbox_.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox_.Token());
  support::TempDir home;
  auto r = support::RunBinary({"operation", "list", "--limit", "3", "-o", "json", "--jq", ".[].id"},
                              home.Path(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            newest.id() + "\n" + first.operations(0).id() + "\n" + first.operations(1).id() + "\n");

  r = support::RunBinary({"service", "logs", "svc-web", "--container", "nope"}, home.Path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("nope ready"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("service svc-web has no container nope; its containers: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(404)"), std::string::npos) << r.err;
  r = support::RunBinary({"service", "pods", "svc-web", "--container", "nope"}, home.Path(), env);
  EXPECT_EQ(r.status, 1) << r.out;
}

TEST(SandboxCommandLine, FlagsMeanWhatTheySay) {
  support::TempDir dir;
  const std::string data = " --data " + dir.Path() + "/never";
  struct Case {
    std::string args, error;
  };
  const std::vector<Case> cases = {
      {"--fail Bogus/ListVolumes=UNAVAILABLE", "the contract has no procedure Bogus/ListVolumes"},
      {"--fail StorageService/ListVolume=UNAVAILABLE", "no procedure StorageService/ListVolume"},
      {"--fail /v1/pass=503", "the sandbox serves no path /v1/pass"},
      {"--fail /v1/paas=200", "a path fails with an HTTP error status (400-599)"},
      {"--token-lifetime 0s", "a lifetime of at least one second"},
      {"--token-lifetime -5m", "a lifetime of at least one second"},
      {"--grpc 127.0.0.1:99999", "the port is not a number from 0 to 65535"},
      {"--http 127.0.0.1:x", "the port is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    const auto [status, err] = SandboxCommand("serve " + c.args + data);
    EXPECT_NE(status, 0) << c.args;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.args << ": " << err;
  }
  struct stat st {};
  EXPECT_NE(stat((dir.Path() + "/never").c_str(), &st), 0) << "nothing made for a refused start";
}

TEST(SandboxCommandLine, FaultsMatchTheFullNameAndReachEveryRoute) {
  support::TempDir data, home;
  support::Sandbox sandbox(
      data.Path() + "/state", support::FreePort(), support::FreePort(), "1h",
      {"--fail", "CatalogService/ListImages=UNAVAILABLE", "--fail", "/iam/t_demo/token=503"});
  auto env = sandbox.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox.Token());
  // image list is ImageService/ListImages: the catalog's procedure of the same name is another.
  const auto images = support::RunBinary({"image", "list"}, home.Path(), env);
  EXPECT_EQ(images.status, 0) << images.err;
  httplib::Client http(sandbox.Base());
  const auto token = http.Post("/iam/t_demo/token", "grant_type=client_credentials",
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 503);
}

TEST(SandboxCommandLine, TheDataFolderIsNeverTakenOver) {
  support::TempDir dir;
  // A folder of ours with someone else's file: refused, and nothing made there.
  const std::string shared = dir.Path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  std::ofstream(shared + "/notes.txt") << "mine\n";
  for (const std::string command : {"token", "principal create --tenant t_demo", "serve"}) {
    const auto [status, err] = SandboxCommand(command + " --data " + shared);
    EXPECT_NE(status, 0) << command;
    EXPECT_NE(err.find("holds other files and no sandbox"), std::string::npos) << err;
  }
  EXPECT_EQ(access((shared + "/sandbox.db").c_str(), F_OK), -1);

  // The folder scripts/sandbox.sh makes for a first start holds only the log it appends to:
  // the sandbox starts there.
  const std::string fresh = dir.Path() + "/fresh";
  ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
  std::ofstream(fresh + "/sandbox.log") << "";
  {
    support::Sandbox first(fresh);
    EXPECT_EQ(access((fresh + "/sandbox.db").c_str(), F_OK), 0);
  }

  // A mistyped folder is an error, not a new key and a token no server accepts.
  const auto [status, err] = SandboxCommand("token --data " + dir.Path() + "/typo");
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("no sandbox in " + dir.Path() + "/typo"), std::string::npos) << err;
  EXPECT_NE(access((dir.Path() + "/typo").c_str(), F_OK), 0);
}

// A folder another local user could have prepared is never used: not one open to others (they
// could rewrite its addresses or plant a signing key), not one of theirs, not one holding their
// files or links to a victim's file (the log, the pid file and a mode change would follow it).
TEST(SandboxCommandLine, AFolderAnotherUserPreparedIsRefused) {
  support::TempDir dir;
  const std::string victim = dir.Path() + "/victim.txt";
  std::ofstream(victim) << "precious\n";
  chmod(victim.c_str(), 0644);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string error;
  };
  const bool root = geteuid() == 0;
  std::vector<Case> cases = {
      {"open", [](const std::string& d) { chmod(d.c_str(), 0777); },
       "can be written by other users (mode 0777); make it yours alone: chmod 700 "},
      {"group", [](const std::string& d) { chmod(d.c_str(), 0770); },
       "can be written by other users (mode 0770)"},
      {"log link",
       [&](const std::string& d) { symlink(victim.c_str(), (d + "/sandbox.log").c_str()); },
       "/sandbox.log is a symbolic link"},
      {"pid link",
       [&](const std::string& d) {
         std::ofstream(d + "/sandbox.db") << "";
         symlink(victim.c_str(), (d + "/sandbox.pid").c_str());
       },
       "/sandbox.pid is a symbolic link"},
  };
  if (root) {
    // nobody's folder, and nobody's signing key in a folder of ours.
    cases.push_back({"theirs", [](const std::string& d) { chown(d.c_str(), 65534, 65534); },
                     "belongs to another user (uid 65534); give --data a folder of your own"});
    cases.push_back({"their key",
                     [](const std::string& d) {
                       std::ofstream(d + "/sandbox.db") << "";
                       std::ofstream(d + "/signing-key.pem") << "";
                       chown((d + "/signing-key.pem").c_str(), 65534, 65534);
                     },
                     "/signing-key.pem belongs to another user (uid 65534)"});
  }
  for (const Case& c : cases) {
    const std::string folder = dir.Path() + "/" + c.name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    c.prepare(folder);
    for (const std::string command : {"serve", "start", "token"}) {
      const auto [status, err] = SandboxCommand(command + " --data '" + folder + "'");
      EXPECT_NE(status, 0) << c.name << " " << command;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << " " << command << ": " << err;
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(orbelin::ReadFile(victim, 1024, "too big"), "precious\n");
}

// Anything that can open serve.lock can lock it; stop signals only this folder's sandbox, and
// status does not call another program "starting".
TEST(SandboxCommandLine, StopSignalsOnlyTheFoldersOwnSandbox) {
  support::TempDir dir;
  const std::string folder = dir.Path() + "/s";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string lock = folder + "/serve.lock";
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    setpgid(0, 0);  // flock and its sleep go together at the end
    execlp("flock", "flock", lock.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(support::Eventually([&] {
    return SandboxCommand("status --data " + folder).second.find("held by process") !=
           std::string::npos;
  }));
  for (const std::string command : {"stop", "status"}) {
    const auto [status, err] = SandboxCommand(command + " --data " + folder);
    EXPECT_EQ(status, 1) << command << ": " << err;
    EXPECT_NE(err.find(lock + " is held by process " + std::to_string(holder) + " (flock "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("sleep 30), which is not this folder's sandbox; nothing was signalled"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(kill(holder, 0), 0) << "the holder still runs";
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST(SandboxCommandLine, PortZeroRecordsThePortsBound) {
  support::TempDir data, home;
  const std::string dir = data.Path() + "/state";
  std::vector<std::string> args = {support::Sandbox::SandboxPath(),
                                   "serve",
                                   "--grpc",
                                   "127.0.0.1:0",
                                   "--http",
                                   "127.0.0.1:0",
                                   "--data",
                                   dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 200 && access((dir + "/addresses").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  std::ifstream in(dir + "/addresses");
  const auto served =
      nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  const std::string grpc = served.value("grpc", ""), http = served.value("http", "");
  EXPECT_EQ(grpc.find(":0"), std::string::npos) << grpc;
  EXPECT_EQ(http.find(":0"), std::string::npos) << http;
  // The token names the issuer at the real port, and the server accepts it.
  const auto [status, token] = SandboxCommand("token --data " + dir);
  EXPECT_EQ(status, 0);
  const auto r = support::RunBinary({"instance", "list"}, home.Path(),
                                    {{"ORBELIN_GRPC", grpc},
                                     {"ORBELIN_REST", "http://" + http},
                                     {"ORBELIN_TOKEN", support::Bare(token)}});
  EXPECT_EQ(r.status, 0) << r.err;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
