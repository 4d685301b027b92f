// Stacks end to end: the real binary against real sandboxes, from an empty app to a destroyed
// stack, with a failure in the middle, and the same file in a second environment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "stack/example.h"
#include "support/cli.h"
#include "support/sandbox.h"
#include "text/quote.h"

namespace {

using stack_test::kExample;

using support::ProcessResult;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILvEz+yowZKGqyVAjkrq0vzFKqvZpE09Bras6E0Z0zBO "
    "deploy@example\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// One sandbox on fixed ports, so that it can be restarted on its data with other faults.
class StackTour : public testing::Test {
 protected:
  StackTour() : grpc_(support::FreePort()), http_(support::FreePort()) {
    Restart({});
    Write(dir_.Path() + "/key.pub", kKey);
    file_ = dir_.Path() + "/web.yaml";
  }

  // Pages of two items, so that every list the stack reads spans pages.
  void Restart(std::vector<std::string> faults) {
    faults.insert(faults.end(), {"--page-size", "2"});
    sandbox_.reset();
    sandbox_ = std::make_unique<support::Sandbox>(data_.Path() + "/s", grpc_, http_, "1h", faults);
    env_ = sandbox_->Env();
    std::string token = sandbox_->Token();
    while (!token.empty() && token.back() == '\n') token.pop_back();
    env_["ORBELIN_TOKEN"] = token;
  }
  ProcessResult Run(std::vector<std::string> args) {
    return support::RunBinary(args, home_.Path(), env_);
  }
  // The exit status of args with standard output on a full disk, and what went to standard
  // error.
  std::pair<int, std::string> RunToFullDisk(const std::vector<std::string>& args) {
    std::string line = "env -i HOME=" + text::ShellWord(home_.Path());
    for (const auto& [k, v] : env_) line += " " + k + "=" + text::ShellWord(v);
    line += " " + text::ShellWord(support::BinaryPath());
    for (const std::string& a : args) line += " " + text::ShellWord(a);
    const std::string err = dir_.Path() + "/full.err";
    const int status = std::system((line + " >/dev/full 2>" + text::ShellWord(err)).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(err)};
  }
  ProcessResult Stack(const std::string& verb, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"stack", verb, "-f", file_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  // What the sandbox was asked since the last call of this, one procedure per line.
  std::vector<std::string> CallsSince() {
    const std::string log = ReadAll(data_.Path() + "/s.log");
    std::vector<std::string> calls;
    std::istringstream lines(log.substr(std::min(seen_, log.size())));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" grpc ") != std::string::npos)
        calls.push_back(line.substr(line.find(" grpc ") + 6));
    }
    seen_ = log.size();
    return calls;
  }

  support::TempDir data_, home_, dir_;
  int grpc_, http_;
  std::unique_ptr<support::Sandbox> sandbox_;
  std::map<std::string, std::string> env_;
  std::string file_;
  size_t seen_ = 0;
};

TEST_F(StackTour, FromEmptyToDestroyed) {
  Write(file_, kExample);
  // Something of the app's own that no stack may touch, and a namesake of another kind.
  ASSERT_EQ(Run({"instance", "create", "--name", "bystander", "--wait"}).status, 0);
  ASSERT_EQ(Run({"volume", "create", "--name", "web-1", "--size", "1", "--wait"}).status, 0);

  // A plan that cannot be written is a failure, not "would change".
  const auto [full, full_err] = RunToFullDisk({"stack", "plan", "-f", file_});
  EXPECT_EQ(full, 1) << full_err;
  EXPECT_NE(full_err.find("error: write error: standard output failed"), std::string::npos)
      << full_err;
  ProcessResult r = Stack("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            "+ ssh key deploy\n"
            "+ firewall web (1 rule)\n"
            "+ volume data-1 (10 GB)  (no price)\n"
            "+ instance web-1 (c1.small, alpine-3.20)  (4.38 EUR/month)\n"
            "~ instance web-1: attach volume data-1\n"
            "~ instance web-1: a new floating IP\n"
            "4 to create, 2 to change, 0 to delete\n"
            "monthly: 0.00 EUR → 4.38 EUR (+4.38)\n");
  r = Stack("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind("~ instance")),
            "~ instance web-1: a new floating IP\n4 created, 2 changed, 0 deleted\n");
  r = Run({"stack", "show", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("instance     web-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("floating IP  web-1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bystander"), std::string::npos) << r.out;
  // Where the servers it built are reached, for a script too: the instance's public address
  // is its floating IP's.
  r = Run(
      {"stack", "show", "web", "--jq",
       R"([.[] | select(.kind == "instance") | .publicIp] == [.[] | select(.kind == "floating IP") | .address])"});
  EXPECT_EQ(r.out, "true\n") << r.err;
  r = Run({"stack", "show", "web", "--jq", R"(.[] | select(.kind == "instance") | .privateIp)"});
  EXPECT_NE(r.out, "\"\"\n") << r.err;

  // Another app has none of it; a file naming its app wins over the current one, and an --app
  // naming another is refused.
  r = Stack("plan", {"--app", "app_staging"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out.rfind("+ ssh key deploy\n", 0), 0u) << r.out;
  Write(file_, std::string(kExample) + "app: app_staging\n");
  EXPECT_EQ(Stack("plan").status, 2);
  r = Stack("plan", {"--app", "app_default"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("web.yaml acts in app app_staging, and --app names app_default: give one "
                       "of them"),
            std::string::npos)
      << r.err;
  Write(file_, kExample);

  // Again: lists only, and nothing to say.
  CallsSince();
  r = Stack("apply");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no changes\n");
  for (const std::string& call : CallsSince()) {
    // Taking and giving back the stack's lock are the only writes.
    const bool lock = call.find("NetworkService/CreateSshKey") != std::string::npos ||
                      call.find("NetworkService/DeleteSshKey") != std::string::npos;
    EXPECT_TRUE(lock || call.find("/List") != std::string::npos) << "a write on re-apply: " << call;
  }
  r = Stack("plan", {"-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"stack":"web","changes":[],"refusals":[],"notInFile":[],"create":0,"change":0,)"
            R"("delete":0})"
            "\n");

  // A bigger disk and another rule: exactly those, in place.
  std::string text = Replaced(kExample, "size: 10", "size: 20");
  text = Replaced(text, "port: \"443\"", "port: \"8443\"");
  Write(file_, text);
  r = Stack("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            "~ firewall web: rules: + in tcp 8443 0.0.0.0/0 accept, - in tcp 443 0.0.0.0/0 accept\n"
            "~ volume data-1: size 10 \u2192 20 GB\n"
            "0 to create, 2 to change, 0 to delete\n");
  // As data, each field before and after.
  r = Stack("plan", {"--jq", R"(.changes[] | [.kind, .before, .after] | tostring)"});
  EXPECT_EQ(r.out,
            "[\"firewall\",{\"rules\":\"in tcp 443 0.0.0.0/0 accept\"},{\"rules\":\"in tcp 8443 "
            "0.0.0.0/0 accept\"}]\n"
            "[\"volume\",{\"size\":\"10\"},{\"size\":\"20\"}]\n")
      << r.err;
  r = Stack("apply");
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"volume", "list", "--jq", ".[] | select(.name == \"data-1\") | .sizeGb"});
  EXPECT_EQ(r.out, "20\n") << r.err;
  EXPECT_EQ(Stack("plan").status, 0);

  // A second server, then dropped from the file: --prune removes it and nothing else, and
  // only after a yes.
  const std::string two = text + R"(  - name: web-2
    firewalls: [web]
)";
  Write(file_, two);
  r = Stack("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+ instance web-2 (c1.small, alpine-3.20)\n1 created, 0 changed, 0 deleted\n");
  Write(file_, text);
  // Without --prune it is listed, counted and kept; the plan still says "nothing to do".
  r = Stack("plan");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("! instance web-2 (i-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): not in the file; --prune deletes it\n0 to create, 0 to change, 0 to "
                       "delete, 1 not in the file\n"),
            std::string::npos)
      << r.out;
  r = Stack("apply", {"--prune"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stack apply would delete 1 resource of stack web:\n  - instance web-2 (i-"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("give --yes to go on without a terminal"), std::string::npos) << r.err;
  r = Stack("apply", {"--prune", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "- instance web-2\n0 created, 0 changed, 1 deleted\n");

  // A failure in the middle: the disk of a new server cannot be attached. The server's address,
  // attached side by side, is made all the same; a re-apply finishes.
  const std::string three = text + R"(  - name: web-3
    volumes: [data-3]
    floating_ip: true
)";
  Write(file_, Replaced(three, "volumes:\n", "volumes:\n  - name: data-3\n    size: 5\n"));
  Restart({"--fail", "StorageService/AttachVolume=FAILED_PRECONDITION"});
  r = Stack("apply");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "+ volume data-3 (5 GB)\n"
            "+ instance web-3 (c1.small, alpine-3.20)\n"
            "~ instance web-3: a new floating IP\n"
            "2 created, 1 changed, 0 deleted\n"
            "Error: ~ instance web-3: attach volume data-3: rpc error: code = "
            "FailedPrecondition desc = injected fault: StorageService/AttachVolume="
            "FAILED_PRECONDITION\n");
  EXPECT_NE(r.err.find("not done:\n  ~ instance web-3: attach volume data-3\napply"),
            std::string::npos)
      << r.err;
  Restart({});
  r = Stack("apply");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "~ instance web-3: attach volume data-3\n0 created, 1 changed, 0 deleted\n");

  // Destroy: everything with the mark, after a yes; what the app had before stays.
  r = Stack("destroy");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("give --yes"), std::string::npos) << r.err;
  r = Stack("destroy", {"--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "0 created, 0 changed, 8 deleted\n");
  EXPECT_EQ(Run({"stack", "show", "web"}).out, "KIND  NAME  ID  STATE  ADDRESS\n");
  r = Run({"instance", "list", "-o", "tsv"});
  EXPECT_NE(r.out.find("bystander"), std::string::npos) << r.out;
  r = Run({"volume", "list", "-o", "tsv"});
  EXPECT_NE(r.out.find("web-1"), std::string::npos) << r.out;
}

// What exists under a declared name without the mark is refused, naming it; --adopt marks an
// instance and takes it on, and cannot mark any other kind.
// Applies of one stack at once build it once: each waits for the stack's lock, and what the
// later ones read is what the first made.
TEST_F(StackTour, AppliesAtOnceBuildItOnce) {
  Write(file_, kExample);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<ProcessResult> results(4);
    std::vector<std::thread> runs;
    for (auto& r : results) runs.emplace_back([&] { r = Stack("apply", {"--yes"}); });
    for (auto& t : runs) t.join();
    for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
    const ProcessResult show = Run({"stack", "show", "web"});
    std::map<std::string, int> seen;
    std::istringstream lines(show.out);
    std::string header;
    std::getline(lines, header);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind;
      if (kind == "floating") words >> kind;  // "floating IP"
      words >> name;
      ++seen[kind + " " + name];
    }
    for (const auto& [what, n] : seen) EXPECT_EQ(n, 1) << what << "\n" << show.out;
    EXPECT_EQ(seen.size(), 5u) << show.out;  // a key, a firewall, a volume, an instance, an IP
    EXPECT_EQ(Stack("plan").out, "no changes\n");
    if (round < 2) {
      ASSERT_EQ(Stack("destroy", {"--yes"}).status, 0);
    }
  }
  // No lock is left behind.
  EXPECT_EQ(Run({"ssh-key", "list"}).out.find("orbelin-stack-lock"), std::string::npos);
}

// A copy with the stack's mark made by hand is no dead end: the plan names it as a second of
// the stack's own, and one apply --yes deletes it.
TEST_F(StackTour, AHandMadeTwinIsRepaired) {
  Write(file_, kExample);
  ASSERT_EQ(Stack("apply").status, 0);
  ASSERT_EQ(
      Run({"instance", "create", "--name", "web-1", "--tag", "orbelin-stack=web", "--wait"}).status,
      0);
  ProcessResult r = Stack("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            "- instance web-1 (i-2, a second of i-1)  (-4.38 EUR/month)\n"
            "0 to create, 0 to change, 1 to delete\n"
            "monthly: 8.76 EUR → 4.38 EUR (-4.38)\n");
  EXPECT_EQ(Stack("apply").status, 1) << "a deletion needs --yes without a terminal";
  r = Stack("apply", {"--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stack("plan").out, "no changes\n");
  EXPECT_EQ(Run({"instance", "get", "i-2"}).status, 1);
}

// What the catalog does not list is refused by the plan, at the instance's line, before apply
// could fail on it.
TEST_F(StackTour, WhatTheCatalogDoesNotListIsRefusedByThePlan) {
  Write(file_,
        "name: web\ninstances:\n  - {name: a, type: c9.nope}\n  - {name: b, region: mars}\n"
        "  - {name: c, image: plan9}\n");
  const ProcessResult r = Stack("plan");
  EXPECT_EQ(r.status, 1);
  for (const std::string line :
       {"web.yaml:3:5: instance a: type \"c9.nope\" is not offered in region local (c1.medium, "
        "c1.small, m1.large)",
        "web.yaml:4:5: instance b: region \"mars\" is not in the catalog (",
        "web.yaml:5:5: instance c: image \"plan9\" is not in the catalog nor among the app's "
        "images ("}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(Stack("apply").status, 1);
  EXPECT_EQ(Run({"instance", "list", "-o", "json"}).out, "[]\n") << "nothing made";
}

// A saved plan is done exactly, or refused naming what moved since it was made.
TEST_F(StackTour, ASavedPlanIsAppliedExactly) {
  Write(file_, kExample);
  const std::string saved = dir_.Path() + "/web.plan";
  ProcessResult r = Stack("plan", {"--out", saved});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string text = ReadAll(saved);
  EXPECT_EQ(text.find("ssh-ed25519"), std::string::npos) << "no file content in a plan";
  r = Run({"stack", "apply", saved});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "4 created, 2 changed, 0 deleted\n");
  EXPECT_EQ(Stack("plan").out, "no changes\n");

  // Approved, then the server is resized by hand: the plan no longer holds.
  Write(file_, Replaced(kExample, "type: c1.small", "type: c1.medium"));
  ASSERT_EQ(Stack("plan", {"--out", saved}).status, 2);
  r = Run({"instance", "resize", "i-1", "--type", "m1.large", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"stack", "apply", saved});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no longer holds, so nothing was changed:\n  instance web-1 (i-1) changed "
                       "since the plan\n"),
            std::string::npos)
      << r.err;
  // So does an edited file or a file it names, and anything but a plan is refused as such.
  ASSERT_EQ(Stack("plan", {"--out", saved}).status, 2);
  Write(file_, kExample);
  r = Run({"stack", "apply", saved});
  EXPECT_NE(r.err.find("web.yaml or a file it names changed since the plan"), std::string::npos)
      << r.err;
  ASSERT_EQ(Stack("plan", {"--out", saved}).status, 2);
  Write(dir_.Path() + "/key.pub", std::string(kKey) + "# another comment\n");
  r = Run({"stack", "apply", saved});
  EXPECT_NE(r.err.find("web.yaml or a file it names changed since the plan"), std::string::npos)
      << r.err;
  Write(dir_.Path() + "/key.pub", kKey);
  Write(saved, "{\"format\": \"something else\"}");
  r = Run({"stack", "apply", saved});
  EXPECT_NE(r.err.find("web.plan: not a saved plan: format is not orbelin-stack-plan/1"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Run({"stack", "apply", saved, "-f", file_}).status, 1);
}

// A count raised makes only the new ones; lowered, it deletes the highest after the question;
// a saved plan applies with the values it was made with, whatever is given later; a value of
// the wrong type is refused before anything is read from the service.
TEST_F(StackTour, ACountMovesOnlyItsEnds) {
  Write(file_,
        "name: web\nvars:\n  servers: {type: int, default: 2}\ninstances:\n"
        "  - name: web-{index}\n    count: ${vars.servers}\n");
  ProcessResult r = Stack("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "2 created, 0 changed, 0 deleted\n");
  r = Stack("plan", {"--var", "servers=4"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("+ instance web-3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+ instance web-4 (c1.small, alpine-3.20)  (4.38 EUR/month)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("web-1"), std::string::npos) << r.out;
  // What it costs: each new server's price, and the stack's month before and after.
  EXPECT_NE(r.out.find("\nmonthly: 8.76 EUR → 17.52 EUR (+8.76)\n"), std::string::npos) << r.out;
  r = Stack("plan", {"--var", "servers=4", "-o", "json"});
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["monthly"]["EUR"]["after"], 17.52) << r.out;
  EXPECT_EQ(doc["changes"][0]["monthly"]["after"], 4.38) << r.out;

  // Saved with 4; applied with 4 even though the default says 2 and the file is unchanged.
  const std::string saved = dir_.Path() + "/four.plan";
  ASSERT_EQ(Stack("plan", {"--var", "servers=4", "--out", saved}).status, 2);
  EXPECT_EQ(nlohmann::json::parse(ReadAll(saved))["vars"], nlohmann::json({{"servers", "4"}}))
      << ReadAll(saved);
  EXPECT_EQ(Run({"stack", "apply", saved, "--var", "servers=9"}).status, 1);
  r = Run({"stack", "apply", saved});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "2 created, 0 changed, 0 deleted\n");

  // Lowered to 1: the highest three go, and only when asked for.
  r = Stack("apply", {"--var", "servers=1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(Run({"instance", "list", "-o", "json", "--jq", "length"}).out, "4\n");
  r = Stack("apply", {"--var", "servers=1", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "0 created, 0 changed, 3 deleted\n");
  EXPECT_EQ(Run({"instance", "list", "-o", "json", "--jq", ".[].name"}).out, "web-1\n");

  CallsSince();
  r = Stack("plan", {"--var", "servers=many"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --var servers: a whole number expected, got \"many\"\n");
  EXPECT_EQ(CallsSince(), std::vector<std::string>{}) << "nothing read from the service";
}

// The app's services run what the stack's compose files say: a change is planned as its lines,
// deployed after the servers and followed to its end; nothing to do once it runs; a compose
// file the service refuses ends the apply with the reason. A stack never makes a service.
TEST_F(StackTour, ServicesDeployTheirComposeFiles) {
  Write(dir_.Path() + "/compose.yml", "services:\n  web:\n    image: nginx:1.27\n");
  Write(file_, "name: web\nservices:\n  - {name: svc-web, compose: ./compose.yml}\n");
  ProcessResult r = Stack("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("~ service web: compose changes\n"), std::string::npos) << r.out;
  // The saved compose file publishes a port the stack's does not.
  EXPECT_NE(r.out.find("    -     ports:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 to create, 1 to change, 0 to delete\n"), std::string::npos) << r.out;
  r = Stack("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("~ service web: deployment dep-1 succeeded\n"), std::string::npos) << r.out;
  r = Stack("plan");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no changes\n");

  // One line changed: only it is shown.
  Write(dir_.Path() + "/compose.yml", "services:\n  web:\n    image: nginx:1.28\n");
  r = Stack("plan");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("    -     image: nginx:1.27\n    +     image: nginx:1.28\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("services:"), std::string::npos) << r.out;

  Write(dir_.Path() + "/compose.yml", "version: \"3\"\n");
  r = Stack("apply");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("compose: there is no services: section"), std::string::npos) << r.err;

  Write(file_, "name: web\nservices:\n  - {name: svc-none, compose: ./compose.yml}\n");
  r = Stack("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("web.yaml:3:5: service \"svc-none\": app "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has no such service (a stack deploys services, it never creates one)"),
            std::string::npos)
      << r.err;
}

// A lock left by an apply that was killed: named by plan, waited for (or not at all), and
// removed by unlock.
TEST_F(StackTour, ALockLeftBehindIsNamedAndRemoved) {
  Write(file_, kExample);
  Write(dir_.Path() + "/lock.json",
        R"({"name":"orbelin-stack-lock-web","tags":{"orbelin-stack-lock":"web",)"
        R"("orbelin-stack-lock-holder":"ci@runner-4 pid 77: orbelin stack apply"}})");
  ProcessResult r =
      Run({"api", "NetworkService/CreateSshKey", "--input", dir_.Path() + "/lock.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Stack("apply", {"--lock-timeout", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: stack web is locked by ci@runner-4 pid 77: orbelin stack apply "
                       "(lock key-1); it is released when that command ends, or with orbelin "
                       "stack unlock web\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(CallsSince().size() > 0);
  r = Stack("plan");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("note: stack web is locked by ci@runner-4 pid 77"), std::string::npos)
      << r.err;
  r = Run({"stack", "unlock", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("give --yes to remove its lock keys without a terminal"), std::string::npos)
      << r.err;
  r = Run({"stack", "unlock", "web", "--yes"});
  EXPECT_EQ(r.out, "removed 1 lock key of stack web\n") << r.err;
  EXPECT_EQ(Stack("apply", {"--lock-timeout", "0"}).status, 0);
}

TEST_F(StackTour, AdoptTakesOnAnInstanceOnly) {
  Write(file_, R"(name: web
volumes:
  - {name: data-1, size: 10}
instances:
  - {name: web-1, tags: {team: shop}}
)");
  ProcessResult r = Run({"instance", "create", "--name", "web-1", "--tag", "keep=me", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Run({"volume", "create", "--name", "data-1", "--size", "10", "--wait"}).status, 0);
  r = Stack("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("volume data-1 exists (vol-1) without the mark of stack web; give --adopt "
                       "to take it on\ninstance web-1 exists (i-1) without the mark of stack web"),
            std::string::npos)
      << r.err;
  r = Stack("apply", {"--adopt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("volume data-1 exists (vol-1) without the mark of stack web, and --adopt "
                       "cannot mark it"),
            std::string::npos)
      << r.err;
  Write(file_, "name: web\ninstances:\n  - {name: web-1, tags: {team: shop}}\n");
  r = Stack("apply", {"--adopt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "~ instance web-1: adopt\n0 created, 1 changed, 0 deleted\n");
  r = Run({"instance", "get", "i-1", "-o", "json", "--jq",
           ".tags | to_entries | sort_by(.key) | map(.key + \"=\" + .value) | join(\",\")"});
  EXPECT_EQ(r.out, "keep=me,orbelin-stack=web,team=shop\n") << r.err;
  EXPECT_EQ(Stack("plan").out, "no changes\n");
}

// A name is printed as one line: its line feeds and controls cannot forge a change.
TEST_F(StackTour, NamesCannotForgeLines) {
  Write(file_, "name: x\nfirewalls:\n  - name: \"a\\n+ firewall forged\\e[31m\"\n");
  const ProcessResult r = Stack("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            "+ firewall a\\n+ firewall forged\\x1b[31m\n1 to create, 0 to change, 0 to delete\n");
}

// The example stack, built in the default profile's sandbox and then, with --profile prod, in a
// second one: one file, each profile's count of servers (3 by default, 5 in prod), and nothing
// left to do in either.
TEST(StackProfiles, TheExampleBuildsItsOwnStackInEachProfile) {
  support::TempDir data, home;
  const int dev_grpc = support::FreePort(), dev_http = support::FreePort();
  const int prod_grpc = support::FreePort(), prod_http = support::FreePort();
  support::Sandbox dev(data.Path() + "/dev", dev_grpc, dev_http);
  support::Sandbox prod(data.Path() + "/prod", prod_grpc, prod_http);
  const auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return support::RunBinary(args, home.Path(), {}, input);
  };
  const auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  ASSERT_EQ(
      run({"login", "--grpc", addr(dev_grpc), "--rest", "http://" + addr(dev_http), "--with-token"},
          dev.Token())
          .status,
      0);
  ASSERT_EQ(run({"profile", "create", "prod", "--grpc", addr(prod_grpc), "--rest",
                 "http://" + addr(prod_http)})
                .status,
            0);
  ASSERT_EQ(run({"--profile", "prod", "login", "--with-token"}, prod.Token()).status, 0);

  const std::string file = std::string(ORBELIN_EXAMPLES_DIR) + "/web.yaml";
  struct Case {
    std::vector<std::string> profile;
    std::string applied, last;
  };
  for (const Case& c :
       {Case{{}, "8 created, 6 changed, 0 deleted\n", "web-3"},
        Case{{"--profile", "prod"}, "12 created, 10 changed, 0 deleted\n", "web-5"}}) {
    const auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.profile.begin(), c.profile.end());
      return run(args);
    };
    ProcessResult r = with({"stack", "apply", "-f", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), c.applied);
    r = with({"stack", "plan", "-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no changes\n");
    r = with({"stack", "show", "web", "-o", "json", "--jq",
              ".[] | [.kind, .name, .state] | join(\" \")"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("instance " + c.last + " RESOURCE_STATE_RUNNING\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("floating IP web-2 associated with i-"), std::string::npos) << r.out;
    // Each server's public address, one a line, from what runs.
    r = with({"stack", "output", "-f", file, "web_ips"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t servers = c.last == "web-5" ? 5 : 3;
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), servers) << r.out;
    EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "no server without its address: " << r.out;
    r = with({"stack", "output", "-f", file, "-o", "json"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["web_ips"].size(), servers) << r.out;
  }
}

}  // namespace
