// The sandbox refuses what the cloud would refuse and keeps references whole, seen through the
// real binary: references and values checked, deletions that cascade, a new instance type taken
// from draft to the public catalog, and tokens that find the running server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "support/cli.h"
#include "support/sandbox.h"

namespace {

// Each test gets its own sandbox on a fresh folder, so the ids it expects (i-1, fip-1, g1.big)
// never clash with another test's. The two environments reach the same server and differ only in
// their token: a test picks its caller by choosing Run or RunAsOperator.
class Cloud : public testing::Test {
 protected:
  Cloud() : sandbox_(data_.Path() + "/state") {
    env_ = sandbox_.Env();
    env_["ORBELIN_TOKEN"] = support::Bare(sandbox_.Token());
    // Copied once the server's settings are in, so only the token has to be replaced for the
    // operator.
    ops_ = env_;
    ops_["ORBELIN_TOKEN"] = support::Bare(sandbox_.Token("1h", "ops@example.com"));
  }
  support::ProcessResult Run(const std::vector<std::string>& args) {
    return support::RunBinary(args, home_.Path(), env_);
  }
  support::ProcessResult RunAsOperator(const std::vector<std::string>& args) {
    return support::RunBinary(args, home_.Path(), ops_);
  }

  // The order matters: sandbox_ is built from data_.Path(), so data_ must be declared first.
  // Destruction runs backwards, so the sandbox goes before its folder object does.
  support::TempDir data_, home_;
  support::Sandbox sandbox_;
  std::map<std::string, std::string> env_, ops_;
};

TEST_F(Cloud, RefusesMissingReferencesAndBadValues) {
  // Gives the resize case an existing i-1, so that its refusal can only be about the type.
  ASSERT_EQ(Run({"instance", "create", "--name", "web", "--wait"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool as_operator = false;
  };
  // Errors are matched as substrings. The name with a real tab is expected back with the tab
  // escaped, and 256 bytes is one over the limit. The g1.bad case passes two bad values, and the
  // one expected in the message is vcpus.
  const std::vector<Case> cases = {
      {{"instance", "create", "--name", "x", "--type", "x9.huge"},
       "code = NotFound desc = instance type x9.huge not found"},
      {{"instance", "create", "--name", "x", "--region", "mars"},
       "code = NotFound desc = region mars not found"},
      {{"instance", "create", "--name", "x", "--image", "nope"},
       "code = NotFound desc = image nope not found"},
      {{"instance", "create", "--name", "a\tb"},
       "code = InvalidArgument desc = the instance name \"a\\tb\" holds control characters"},
      {{"instance", "create", "--name", std::string(256, 'n')},
       "code = InvalidArgument desc = the instance name is 256 bytes long; at most 255 are "
       "allowed"},
      {{"instance", "resize", "i-1", "--type", "x9.huge"},
       "code = NotFound desc = instance type x9.huge not found"},
      {{"admin", "instance-type", "create", "g1.bad", "--vcpus", "0", "--memory-mb", "-5"},
       "code = InvalidArgument desc = vcpus must be a positive number, not 0",
       true},
      {{"admin", "instance-type", "update", "c1.small", "--memory-mb", "-5"},
       "code = InvalidArgument desc = memory_mb must be a positive number, not -5",
       true},
      {{"admin", "region", "create", "eu-x", "--country", "Germany"},
       "code = InvalidArgument desc = country \"Germany\" is not an ISO 3166-1 alpha-2 code (such "
       "as DE)",
       true},
  };
  for (const Case& c : cases) {
    const auto r = c.as_operator ? RunAsOperator(c.args) : Run(c.args);
    // EXPECT rather than ASSERT, so one wrong refusal does not hide the cases after it.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Nothing of it was stored.
  EXPECT_EQ(Run({"instance", "list"}).out.find("x "), std::string::npos);
  EXPECT_EQ(RunAsOperator({"admin", "instance-type", "list"}).out.find("g1.bad"),
            std::string::npos);
}

TEST_F(Cloud, DeletingAnInstanceOrFirewallLeavesNothingPointingAtIt) {
  // The first element spells out its type because the nested braces after it give the compiler
  // nothing to deduce from. Steps depend on those before: web becomes i-1 and db i-2. The snapshot
  // is taken from i-2, so vol-1 is tied to i-1 only by the attachment.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"instance", "create", "--name", "web", "--wait"},
        {"instance", "create", "--name", "db", "--wait"},
        {"floating-ip", "allocate", "--wait"},
        {"floating-ip", "associate", "fip-1", "--instance", "i-1", "--wait"},
        {"snapshot", "create", "--from-instance", "i-2", "--name", "s", "--wait"},
        {"snapshot", "create-volume", "snap-1", "--wait"},
        {"volume", "attach", "vol-1", "--instance", "i-1", "--wait"},
        {"firewall", "create", "--name", "fw", "--wait"},
        {"firewall", "attach", "fw-1", "--instance", "i-1", "--wait"},
        {"firewall", "attach", "fw-1", "--instance", "i-2", "--wait"},
        {"instance", "delete", "i-1", "--wait"}}) {
    const auto r = Run(step);
    // Stops at the first failure, since later steps name ids that the earlier ones create.
    ASSERT_EQ(r.status, 0) << step[0] << " " << step[1] << ": " << r.err;
  }
  auto r = Run({"floating-ip", "list"});
  EXPECT_NE(r.out.find("fip-1"), std::string::npos) << r.out;
  // Searching for i-1 cannot hit fip-1 by accident: there a p stands between the i and the dash.
  EXPECT_EQ(r.out.find("i-1"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"floating-ip", "release", "fip-1"}).status, 0);
  r = Run({"volume", "list"});
  EXPECT_NE(r.out.find("vol-1  "), std::string::npos) << "a volume outlives its instance";
  // The value is empty up to the line's end, so the volume no longer names i-1.
  EXPECT_NE(r.out.find("attached=\n"), std::string::npos) << r.out;
  // The firewall stays attached to the instance that is left; deleting it detaches it (it
  // used to be refused while attached).
  r = Run({"firewall", "attach", "fw-1", "--instance", "i-2"});
  // The refusal is the proof wanted here: fw-1 kept its link to i-2 when i-1 was deleted.
  EXPECT_NE(r.err.find("firewall fw-1 is already attached to i-2"), std::string::npos) << r.err;
  r = Run({"firewall", "delete", "fw-1"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cloud, ADraftTypeReachesTheCatalogOnceActive) {
  // No --state is given; the refusal further down shows that the type starts as a draft.
  auto r = RunAsOperator(
      {"admin", "instance-type", "create", "g1.big", "--vcpus", "8", "--memory-mb", "32768"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"catalog", "types"}).out.find("g1.big"), std::string::npos);
  r = Run({"instance", "create", "--name", "x", "--type", "g1.big"});
  EXPECT_NE(r.err.find("code = FailedPrecondition desc = instance type g1.big is not available "
                       "(draft)"),
            std::string::npos)
      << r.err;
  r = RunAsOperator({"admin", "instance-type", "update", "g1.big", "--state", "active"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"catalog", "types"});
  // No separate name was given at creation, and the line shows g1.big twice.
  EXPECT_NE(r.out.find("g1.big  g1.big 8vCPU 32768MB"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"instance", "create", "--name", "x", "--type", "g1.big", "--wait"}).status, 0);
  // An instance of this type exists by now; deprecating the type must still succeed, and takes it
  // out of the catalog again.
  r = RunAsOperator({"admin", "instance-type", "update", "g1.big", "--state", "deprecated"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"catalog", "types"}).out.find("g1.big"), std::string::npos);
}

TEST_F(Cloud, TokensFindTheRunningServer) {
  // No --http: the token names the issuer of the server that serves this data folder.
  const std::string token = support::Bare(sandbox_.Run("token --lifetime 10m"));
  auto env = sandbox_.Env();
  env["ORBELIN_TOKEN"] = token;
  const auto r = support::RunBinary({"instance", "list"}, home_.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Faults on demand, as a script under test sees them through the CLI.
TEST(CloudFaults, NamedProceduresAndPathsAndARateFail) {
  support::TempDir data, home;
  // The first fault hits one gRPC procedure and the second an HTTP path, so volume list and
  // service list fail while instance list is only delayed.
  support::Sandbox sandbox(data.Path() + "/state", 0, 0, "1h",
                           {"--fail", "StorageService/ListVolumes=UNAVAILABLE", "--fail",
                            "/v1/paas=503", "--latency", "20ms"});
  auto env = sandbox.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox.Token());
  support::TempDir data2;
  // A rate of 1 fails every request, which keeps the result certain. This sandbox has a folder of
  // its own because a folder takes one server at a time.
  support::Sandbox flaky(data2.Path() + "/state", 0, 0, "1h", {"--fail-rate", "1"});
  auto flaky_env = flaky.Env();
  flaky_env["ORBELIN_TOKEN"] = support::Bare(flaky.Token());
  // Each failing command spends seconds in its retries: they run at once.
  const auto run = [&home](std::vector<std::string> args, std::map<std::string, std::string> e) {
    // The launch policy is needed: by default a task may be put off until get() and the commands
    // would run one after another. Arguments and environment are moved into the task, while home
    // is shared by reference. The futures are declared after home, and their destructors wait for
    // the task, so home outlives every run.
    return std::async(std::launch::async, [&home, args = std::move(args), e = std::move(e)] {
      return support::RunBinary(args, home.Path(), e);
    });
  };
  auto volumes = run({"volume", "list"}, env);
  auto instances = run({"instance", "list"}, env);
  auto services = run({"service", "list", "--app", "app_default"}, env);
  auto flaky_instances = run({"instance", "list"}, flaky_env);
  // The whole of standard error is compared, so the retries must leave just this one line.
  EXPECT_EQ(volumes.get().err,
            "error: rpc error: code = Unavailable desc = injected fault: "
            "StorageService/ListVolumes=UNAVAILABLE\n");
  auto r = instances.get();
  EXPECT_EQ(r.status, 0) << "other procedures answer, a little later: " << r.err;
  r = services.get();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("injected fault (503)"), std::string::npos) << r.err;
  EXPECT_EQ(flaky_instances.get().err,
            "error: rpc error: code = Unavailable desc = injected fault: --fail-rate\n");

  // A malformed fault is refused before anything is served.
  FILE* p = popen((support::Sandbox::SandboxPath() + " --fail ListVolumes=SOMETIMES --data " +
                   data.Path() + "/other 2>&1")
                      .c_str(),
                  "r");
  char line[512] = {0};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  // pclose returns the wait status of the command, so anything but 0 means it did not end
  // successfully.
  EXPECT_NE(pclose(p), 0);
  EXPECT_EQ(std::string(line),
            "orbelin-sandbox: --fail ListVolumes=SOMETIMES: a procedure (Service/Method) fails "
            "with a gRPC status name such as UNAVAILABLE\n");
}

// Killed with SIGKILL in the middle of parallel writes, the sandbox restarts on a database that
// passes its integrity check and holds every change it acknowledged.
TEST(CloudCrash, AKillDuringParallelWritesLosesNothingAcknowledged) {
  support::TempDir data, home;
  const std::string dir = data.Path() + "/state";
  // Held by pointer so that a second sandbox can take its place on the same folder later in the
  // test.
  auto sandbox = std::make_unique<support::Sandbox>(dir);
  auto env = sandbox->Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox->Token());
  constexpr int kWriters = 24;
  // Sized up front: each thread writes only its own element and nothing reallocates, so no lock is
  // needed.
  std::vector<support::ProcessResult> results(kWriters);
  std::vector<std::thread> writers;
  std::atomic<int> started{0};
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is by reference, which
    // holds because the threads are joined before those locals go.
    writers.emplace_back([&, i] {
      ++started;
      support::Limits limits;
      limits.timeout_seconds = 30;
      results[i] = support::RunBinary({"instance", "create", "--name", "n" + std::to_string(i)},
                                      home.Path(), env, "", limits);
    });
  }
  // The kill lands once the server has acknowledged some of the writes, with the rest on their
  // way.
  const auto acknowledged_some = [&] {
    // The log lies beside the state folder, not in it, and is read afresh at each poll.
    std::ifstream log(dir + ".log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.find("ComputeService/CreateInstance OK") != std::string::npos;
  };
  // Must not be an ASSERT: returning here would destroy threads that are still joinable, which
  // ends the whole test program.
  EXPECT_TRUE(
      support::Eventually([&] { return started.load() == kWriters && acknowledged_some(); }));
  // Comes before the joins; the other way round every write would be finished and the kill would
  // interrupt nothing.
  sandbox->Kill();
  for (auto& t : writers) t.join();

  std::vector<std::string> acknowledged;
  for (const auto& r : results) {
    // A command that failed proves nothing either way: its instance may or may not have been
    // stored, so it is left out.
    if (r.status != 0) continue;
    const size_t at = r.out.find("resource=");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 9 is the length of "resource=". With "resource=i-7" at position 0 the newline is at 12, and
    // 12 - 0 - 9 = 3 characters give i-7.
    acknowledged.push_back(r.out.substr(at + 9, r.out.find('\n', at) - at - 9));
  }
  // The new sandbox is built before the old object is destroyed, so this relies on Kill having
  // ended the first server.
  sandbox = std::make_unique<support::Sandbox>(dir);
  // Address and token are taken again from the new server rather than assumed unchanged.
  env = sandbox->Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox->Token());
  const auto list = support::RunBinary({"instance", "list"}, home.Path(), env);
  ASSERT_EQ(list.status, 0) << list.err;
  for (const std::string& id : acknowledged) {
    // The newline before and the space after make the match exact: i-1 is not found in the row of
    // i-10.
    EXPECT_NE(list.out.find("\n" + id + " "), std::string::npos) << id << " was acknowledged";
  }
  // The server is stopped first, so nothing writes to the database while it is checked.
  sandbox->Stop();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/sandbox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::string check;
  // The callback must convert to a plain C function pointer and so captures nothing; the string
  // reaches it through the void pointer.
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        // Zero tells SQLite to go on to the next row; any other value would abort the query.
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  // A sound database yields the single row "ok". Reported problems would be appended to the
  // string, and a query that failed outright would leave it empty, so both fail here.
  EXPECT_EQ(check, "ok");
}

}  // namespace
