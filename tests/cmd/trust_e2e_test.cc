// What must never lose data or report a failure as success, tried with the real binary against
// the real sandbox: updates change only what was given, waits follow the app acted in, typos
// fail, key files are never replaced, and JSON output stays clean on a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/cli.h"
#include "support/sandbox.h"

namespace {

// A file that is missing or empty gives an empty string, with no error, so callers that compare
// contents first check that there is something to compare.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Trust : public testing::Test {
 protected:
  support::ProcessResult Run(const std::vector<std::string>& args) { return env_.Run(args); }
  support::ProcessResult RunAsOperator(const std::vector<std::string>& args) {
    return env_.RunAsOperator(args);
  }

  // gtest builds a new fixture for each test, so each test has an env_ of its own. The tests name
  // resources by the ids they expect, such as i-1 or key-2, so adding a create step shifts the ids
  // after it.
  support::SignedInSandbox env_;
};
TEST_F(Trust, UpdatesChangeOnlyWhatWasGiven) {
  // A rename keeps deletion protection; only --protection off lifts it.
  auto r = Run({"instance", "create", "--name", "p", "--protection", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"instance", "update", "i-1", "--name", "p2", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The refusal is the proof that the rename left protection on: the update above named only
  // --name.
  r = Run({"instance", "delete", "i-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has deletion protection"), std::string::npos) << r.err;
  r = Run({"instance", "get", "i-1"});
  // The space after p2 ends the match at the whole name; p20 would not pass.
  EXPECT_NE(r.out.find("i-1  name=p2 "), std::string::npos) << r.out;
  r = Run({"instance", "update", "i-1", "--protection", "maybe"});
  EXPECT_EQ(r.err,
            "error: invalid argument \"maybe\" for \"--protection\" flag: must be on or off\n");
  // The update is waited for, so the delete that follows meets an instance whose protection is
  // already off.
  r = Run({"instance", "update", "i-1", "--protection", "off", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"instance", "delete", "i-1", "--wait"}).status, 0);

  // A backup policy keeps its schedule, retention and state through a rename; explicit values
  // still apply.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"instance", "create", "--name", "v", "--wait"},
        {"snapshot", "create", "--from-instance", "i-2", "--name", "s", "--wait"},
        {"snapshot", "create-volume", "snap-1", "--wait"},
        {"backup-policy", "create", "--name", "b", "--volume", "vol-1", "--schedule", "weekly",
         "--keep", "3", "--enabled=false"}}) {
    // Each step builds on the one before: i-2 (i-1 was used above) gives snap-1, that gives vol-1,
    // and bp-1 backs it up. The waits let a resource finish before the next step names it, and a
    // failed step ends the test, as the rest would only fail after it.
    r = Run(step);
    ASSERT_EQ(r.status, 0) << step[0] << " " << step[1] << ": " << r.err;
  }
  r = Run({"backup-policy", "update", "bp-1", "--name", "renamed"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"backup-policy", "list"});
  EXPECT_NE(r.out.find("bp-1  name=renamed vol=vol-1 schedule=weekly keep=3 days=0 enabled=false"),
            std::string::npos)
      << r.out;
  // A bare --enabled means true. Keep goes from 3 to 5 and enabled from false to true, while the
  // name and the weekly schedule, not given here, must stay.
  r = Run({"backup-policy", "update", "bp-1", "--enabled", "--keep", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"backup-policy", "list"});
  EXPECT_NE(r.out.find("bp-1  name=renamed vol=vol-1 schedule=weekly keep=5 days=0 enabled=true"),
            std::string::npos)
      << r.out;

  // An operator's description edit leaves the type's size alone, for customers too; an explicit
  // --enabled=false still disables it.
  r = RunAsOperator(
      {"admin", "instance-type", "update", "c1.medium", "--description", "two cores"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Read as a customer, not as the operator who made the edit: 2vCPU and 4096MB must still be
  // there.
  r = Run({"catalog", "types"});
  EXPECT_NE(r.out.find("c1.medium  c1.medium 2vCPU 4096MB"), std::string::npos) << r.out;
  r = RunAsOperator({"admin", "instance-type", "list"});
  EXPECT_NE(r.out.find("c1.medium  "), std::string::npos) << r.out;
  // The whole listing is searched, so this holds only while no other type's description contains
  // these words either.
  EXPECT_EQ(r.out.find("General purpose"), std::string::npos) << r.out;
  r = RunAsOperator({"admin", "instance-type", "update", "c1.medium", "--enabled=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"catalog", "types"});
  EXPECT_EQ(r.out.find("c1.medium"), std::string::npos) << r.out;
}

// The app is given once before the command and once after it; in both places it must reach the
// wait's polls as well as the create.
TEST_F(Trust, AWaitFollowsTheAppActedIn) {
  auto r = Run({"--app", "app_staging", "instance", "create", "--name", "x", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OPERATION_STATE_DONE: create i-1: done"), std::string::npos) << r.out;
  r = Run({"instance", "create", "--name", "y", "--wait", "--app", "app_staging", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"OPERATION_STATE_DONE\""), std::string::npos) << r.out;
}

TEST_F(Trust, AMistypedCommandFails) {
  // Each case pairs the arguments with the complete standard output. Suggestions are near misses:
  // get, list and log are each at most two letter edits from lst, while frobnicate is near
  // nothing, so its text has neither the question nor the blank lines around it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"instance", "lst"},
       "Error: unknown command \"lst\" for \"orbelin instance\"\n\nDid you mean this?\n\tget\n"
       "\tlist\n\tlog\n\nRun 'orbelin instance --help' for usage.\n"},
      {{"volume", "frobnicate", "vol-1"},
       "Error: unknown command \"frobnicate\" for \"orbelin volume\"\n"
       "Run 'orbelin volume --help' for usage.\n"},
      {{"admin", "region", "lsit"},
       "Error: unknown command \"lsit\" for \"orbelin admin region\"\n\nDid you mean this?\n"
       "\tlist\n\nRun 'orbelin admin region --help' for usage.\n"},
  };
  for (const auto& [args, out] : cases) {
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, out);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("error: unknown command ", 0), 0u) << r.err;
  }
  // A bare group and help still answer with its help and status 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"volume"}, {"help", "volume"}, {"volume", "--help"}}) {
    const auto r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Manage storage volumes"), std::string::npos) << r.out;
  }
}

TEST_F(Trust, AKeyFileIsNeverReplacedUnasked) {
  const std::string keys = env_.Home() + "/keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  const std::string laptop = keys + "/laptop";
  auto r = Run({"ssh-key", "create", "--name", "k", "--out", laptop});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = Slurp(laptop);
  // Without this, two empty reads would count as an unchanged key below.
  ASSERT_NE(first.find("PRIVATE KEY"), std::string::npos);

  // Refused before any key is made: the server still holds one key.
  r = Run({"ssh-key", "create", "--name", "k2", "--out", laptop});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --out " + laptop + " already exists; use --force to replace it\n");
  EXPECT_EQ(Slurp(laptop), first);
  r = Run({"ssh-key", "list"});
  // Ids count up, so a key made by the refused call would be listed as key-2.
  EXPECT_EQ(r.out.find("key-2"), std::string::npos) << r.out;

  // --force replaces a regular file, and only that.
  r = Run({"ssh-key", "create", "--name", "k2", "--out", laptop, "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Slurp(laptop), first);
  struct stat st;
  ASSERT_EQ(stat(laptop.c_str(), &st), 0);
  // The mask keeps only the permission bits: a replaced key file must still be readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string fifo = keys + "/fifo", link = keys + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a regular file that --force may replace, so refusing it shows that the path
  // itself is judged, not what it points to.
  ASSERT_EQ(symlink(laptop.c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link, keys, std::string("/dev/null")}) {
    r = Run({"ssh-key", "create", "--name", "k3", "--out", path, "--force"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, "error: --out " + path +
                         " exists and is not a regular file; it is never replaced, even with "
                         "--force\n");
  }
  // lstat looks at the path itself; stat would follow the link and report the regular file behind
  // it. The fifo is not read back, since opening one with no writer blocks.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  r = Run({"ssh-key", "list"});
  // The forced replacement took key-2, so key-3 would mean that one of the four refused paths
  // still made a key.
  EXPECT_EQ(r.out.find("key-3"), std::string::npos) << r.out;
}

TEST_F(Trust, JSONOutputStaysCleanOnAFailure) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"instance", "get", "nope", "-o", "json"},
        {"instance", "get", "-o", "json"},
        {"instance", "lst", "--output", "json"}}) {
    // The three failures differ: an unknown instance, a missing argument and a mistyped command.
    // The last prints its usage text to standard output in text mode, and here must not.
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err.rfind("{\"error\":{\"code\":", 0), 0u) << r.err;
  }
  // Here the format comes from the environment instead of a flag.
  const auto r = env_.Run({"instance", "get", "nope"}, {{"ORBELIN_OUTPUT", "json"}});
  EXPECT_EQ(r.out, "");
  // parse throws on anything but one JSON document, so this also shows that no plain text stands
  // before or after the error.
  const auto doc = nlohmann::json::parse(r.err);
  EXPECT_EQ(doc["error"]["code"], "NotFound");
  EXPECT_EQ(doc["error"]["message"], "rpc error: code = NotFound desc = instance nope not found");
}

}  // namespace
