// The sandbox's state kept in a file and put back, its ports kept across restarts, and its own
// command line: the real programs against a real sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/cli.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;

using support::SandboxCommand;

void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// Runs orbelin against env's sandbox, expecting success; its standard output.
std::string Ok(support::SignedInSandbox& env, const std::vector<std::string>& argv) {
  const auto r = env.Run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  return r.out;
}

TEST(SandboxState, ExportResetAndImportRoundTripEveryList) {
  support::SignedInSandbox env;
  const auto ok = [&](const std::vector<std::string>& argv) { return Ok(env, argv); };
  ok({"instance", "create", "--name", "web", "--tag", "env=ci", "--wait"});
  ok({"volume", "create", "--name", "data", "--size", "10", "--wait"});
  ok({"ssh-key", "create", "--name", "laptop", "--out", env.Home() + "/laptop.key"});
  ok({"service", "deploy", "svc-web", "--wait"});
  const std::vector<std::vector<std::string>> lists = {
      {"instance", "list"},  {"volume", "list"},      {"ssh-key", "list"},
      {"firewall", "list"},  {"floating-ip", "list"}, {"snapshot", "list"},
      {"operation", "list"}, {"service", "list"},     {"service", "deployments", "svc-web"},
      {"app", "list"},       {"image", "list"}};
  const auto every_list = [&] {
    std::string all;
    for (auto argv : lists) {
      argv.insert(argv.end(), {"-o", "json"});
      all += ok(argv);
    }
    return all;
  };
  const std::string before = every_list();
  const std::string file = env.Home() + "/state.db";
  EXPECT_EQ(env.Server().Run("state export " + file), "state written to " + file + "\n");

  // Back to a new sandbox's state while it serves: what was made is gone at once.
  EXPECT_EQ(env.Server().Run("state reset"), "state reset (keys and ports kept)\n");
  EXPECT_EQ(json::parse(ok({"instance", "list", "-o", "json"})).size(), 0u);
  EXPECT_EQ(json::parse(ok({"ssh-key", "list", "-o", "json"})).size(), 0u);

  EXPECT_EQ(env.Server().Run("state import " + file), "state read from " + file + "\n");
  EXPECT_EQ(every_list(), before);
  // It goes on from there: new ids follow the imported ones, counts hold.
  ok({"instance", "create", "--name", "web-2"});
  const json listed = json::parse(ok({"instance", "list", "-o", "json"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].value("id", ""), "i-2") << listed.dump();
}

TEST(SandboxState, AnImportRefusesWhatItCannotServeAndLeavesTheStateAsItWas) {
  support::TempDir dir, home;
  const std::string data = dir.Path() + "/s";
  support::Sandbox sandbox(data);
  auto env = sandbox.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox.Token());
  const auto instances = [&] {
    return support::RunBinary({"instance", "list", "-o", "json"}, home.Path(), env).out;
  };
  ASSERT_EQ(support::RunBinary({"instance", "create", "--name", "kept"}, home.Path(), env).status,
            0);
  const std::string held = instances();
  const std::string good = dir.Path() + "/good.db";
  sandbox.Run("state export " + good);
  const auto copy = [&](const std::string& name) {
    const std::string path = dir.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << orbelin::ReadFile(good, 1 << 24, "big");
    return path;
  };
  const std::string later = copy("later.db");
  Sql(later, "UPDATE meta SET value = CAST('3' AS BLOB) WHERE key = CAST('state-format' AS BLOB)");
  const std::string torn = copy("torn.db");
  {
    // A page in the middle overwritten: the file opens, its b-tree does not hold.
    std::fstream f(torn, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 100);
    const std::string junk(3000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string other = dir.Path() + "/other.db";
  Sql(other, "CREATE TABLE t (a)");
  struct Case {
    std::string file, error;
  };
  const std::vector<Case> cases = {
      {later, "holds a state of format 3; this orbelin-sandbox reads formats 1 to 2"},
      {torn, "fails its integrity check"},
      {other, "is not a state exported by orbelin-sandbox state export"},
      {dir.Path() + "/missing.db", "no such state file"},
  };
  for (const Case& c : cases) {
    const auto [status, out] = SandboxCommand("state import " + c.file + " --data " + data);
    EXPECT_EQ(status, 1) << c.file;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.file << ": " << out;
  }
  // Still the same sandbox, serving what it held.
  EXPECT_EQ(instances(), held);
  EXPECT_NE(held.find("\"kept\""), std::string::npos) << held;
}

// A state of the first format kept what a pending operation does when it ends as a row of the
// resources: imported, the operation still ends, and its instance runs.
TEST(SandboxState, AnOlderFormatsPendingOperationStillEnds) {
  support::SignedInSandbox env;
  const auto run = [&](const std::vector<std::string>& argv) { return Ok(env, argv); };
  const json op = json::parse(run({"instance", "create", "--name", "web", "-o", "json"}));
  const std::string file = env.Home() + "/state.db";
  env.Server().Run("state export " + file);
  // As the first format had it: the effect a row of its own, and no notes table.
  Sql(file,
      "INSERT INTO resources (kind, id, app, data, seq) SELECT kind, id, 'app_demo', data, "
      "(SELECT MAX(seq) + 1 FROM resources) FROM notes; DROP TABLE notes; UPDATE meta SET "
      "value = CAST('1' AS BLOB) WHERE key = CAST('state-format' AS BLOB)");
  EXPECT_EQ(env.Server().Run("state import " + file), "state read from " + file + "\n");
  run({"operation", "wait", op.value("id", "")});
  const json in = json::parse(run({"instance", "get", op.value("resourceId", ""), "-o", "json"}));
  EXPECT_EQ(in.value("state", ""), "RESOURCE_STATE_RUNNING") << in.dump();
  EXPECT_EQ(json::parse(run({"instance", "list", "-o", "json"})).size(), 1u);
}

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SandboxCommandLine, PortsChosenOnceAreKeptAcrossRestarts) {
  support::TempDir dir;
  const std::string data = dir.Path() + "/s";
  const std::string flags = " --data " + data + " --operation-duration 10ms";
  // "the sandbox runs on gRPC … and HTTP … (pid": where it serves, without the pid.
  const auto where = [](const std::string& said) { return said.substr(0, said.find(" (pid")); };
  auto [status, first] = SandboxCommand("start --grpc 127.0.0.1:0 --http 127.0.0.1:0" + flags);
  ASSERT_EQ(status, 0) << first;
  SandboxCommand("stop --data " + data);
  // Without addresses, and with port 0 again: the same ports.
  for (const std::string given : {"", " --grpc 127.0.0.1:0 --http 127.0.0.1:0"}) {
    auto [again_status, again] = SandboxCommand("start" + given + flags);
    EXPECT_EQ(again_status, 0) << again;
    EXPECT_EQ(where(again), where(first)) << given;
    SandboxCommand("stop --data " + data);
  }
  const auto kept = json::parse(orbelin::ReadFile(data + "/ports", 4096, "big"));
  const std::string grpc = kept.value("grpc", "");
  const int grpc_port = std::stoi(grpc.substr(grpc.rfind(':') + 1));
  const int taken = Listen(grpc_port);
  ASSERT_GE(taken, 0);
  // Taken: not given, it fails naming the address; under port 0 the system chooses anew.
  auto [refused, said] = SandboxCommand("start" + flags);
  EXPECT_EQ(refused, 1) << said;
  EXPECT_NE(said.find("listen on " + grpc +
                      " (where this folder's sandbox served before): address in use; stop "
                      "what listens there or give --grpc HOST:PORT"),
            std::string::npos)
      << said;
  auto [moved, moved_said] = SandboxCommand("start --grpc 127.0.0.1:0" + flags);
  EXPECT_EQ(moved, 0) << moved_said;
  EXPECT_EQ(moved_said.find("gRPC " + grpc + " "), std::string::npos) << moved_said;
  SandboxCommand("stop --data " + data);
  close(taken);
}

TEST(SandboxCommandLine, CommandsAndFlagsAreEachCommandsOwn) {
  struct Case {
    std::string args;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"stat", 1, "orbelin-sandbox: unknown command \"stat\" for \"orbelin-sandbox\""},
      {"stat", 1, "Did you mean this?\n\tstart\n\tstate\n\tstatus\n"},
      {"status --tls", 1, "orbelin-sandbox: unknown flag: --tls\n"},
      {"status --fail-rate 0.5", 1, "orbelin-sandbox: unknown flag: --fail-rate\n"},
      {"env --grpc 127.0.0.1:1", 1, "orbelin-sandbox: unknown flag: --grpc\n"},
      {"state import", 1, "accepts 1 arg(s), received 0"},
      {"principal create", 1, "required flag(s) \"tenant\" not set"},
      {"--version", 0, "orbelin-sandbox 0."},
      {"status --help", 0, "Usage:\n  orbelin-sandbox status [flags]\n"},
      {"completion bash", 0, "complete -F __orbelin-sandbox_complete orbelin-sandbox"},
      {"__complete sta", 0, "start\nstate\nstatus\n"},
  };
  for (const Case& c : cases) {
    // Completion asks for the word last given: no folder after it.
    const bool completes = c.args.rfind("__complete", 0) == 0;
    const auto [status, said] =
        SandboxCommand(c.args + (completes ? "" : " --data /nonexistent/never"));
    EXPECT_EQ(status, c.status) << c.args << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.args << ": " << said;
  }
}

}  // namespace
