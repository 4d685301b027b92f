// A server with its key, disk, address and firewall in few commands, what it is connected to,
// and scripts that read the table's columns: the real binary against the real sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/cli.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;

std::string text_trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

class DayWork : public testing::Test {
 protected:
  // Runs argv, expects status 0; returns standard output.
  std::string Ok(const std::vector<std::string>& argv) {
    const auto r = env_.Run(argv);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
    return r.out;
  }
  int Operations() {
    return static_cast<int>(json::parse(Ok({"operation", "list", "-o", "json"})).size());
  }

  support::SignedInSandbox env_;
};

TEST_F(DayWork, OneCreateLeavesAServerWithItsKeyDiskAddressFirewallAndTags) {
  Ok({"ssh-key", "create", "--name", "deploy", "--out", env_.Home() + "/deploy.key"});
  Ok({"volume", "create", "--name", "data-1", "--size", "10", "--wait"});
  Ok({"firewall", "create", "--name", "web", "--rule", "in:tcp:443:0.0.0.0/0:accept", "--wait"});

  const std::string out =
      Ok({"instance", "create", "--name", "web", "--ssh-key", "key-1", "--firewall", "fw-1",
          "--volume", "vol-1", "--floating-ip", "new", "--tag", "env=prod", "--wait"});
  // Each step is reported as the command that does it alone reports it.
  EXPECT_NE(out.find("operation op-3 OPERATION_STATE_DONE: create i-1: done"), std::string::npos)
      << out;
  EXPECT_NE(out.find("attach vol-1: done"), std::string::npos) << out;
  EXPECT_NE(out.find("resource=fip-1"), std::string::npos) << out;
  EXPECT_NE(out.find("associate fip-1"), std::string::npos) << out;

  const std::string text = Ok({"instance", "describe", "i-1"});
  for (const char* line : {"ssh keys        key-1 (deploy)", "firewalls       fw-1 (web)",
                           "volumes         vol-1 (data-1, 10 GB)",
                           "floating ips    fip-1 (203.0.113.", "public ip       203.0.113.",
                           "tags            env=prod", "state           RESOURCE_STATE_RUNNING"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const json doc = json::parse(Ok({"instance", "describe", "i-1", "-o", "json"}));
  EXPECT_EQ(doc["instance"]["sshKeys"], json::array({"key-1"}));
  EXPECT_EQ(doc["instance"]["securityGroups"], json::array({"fw-1"}));
  EXPECT_EQ(doc["volumes"][0]["id"], "vol-1");
  EXPECT_EQ(doc["floatingIps"][0]["address"], doc["instance"]["publicIp"]);
  EXPECT_EQ(doc["lastOperation"]["action"], "create");  // the attachments are the others'
  EXPECT_EQ(doc["lastOperation"]["resourceId"], "i-1");
  // instance get keeps its line.
  EXPECT_EQ(Ok({"instance", "get", "i-1"}).rfind("i-1  name=web type=c1.small region=local ", 0),
            0u);

  // The address goes when the floating IP does; the firewall list follows detach.
  Ok({"floating-ip", "disassociate", "fip-1", "--wait"});
  Ok({"firewall", "detach", "fw-1", "--instance", "i-1", "--wait"});
  const json after = json::parse(Ok({"instance", "describe", "i-1", "-o", "json"}));
  EXPECT_FALSE(after["instance"].contains("publicIp")) << after.dump();
  EXPECT_FALSE(after["instance"].contains("securityGroups")) << after.dump();
  EXPECT_TRUE(after["floatingIps"].empty());
}

TEST_F(DayWork, AStepThatFailsUndoesNothingAndSaysHowToFinish) {
  // Refused before anything is sent: attachments need the instance to run.
  const int before = Operations();
  auto r = env_.Run({"instance", "create", "--name", "web", "--volume", "vol-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("add --wait"), std::string::npos) << r.err;
  EXPECT_EQ(Operations(), before);

  Ok({"volume", "create", "--name", "data-1", "--size", "10", "--wait"});
  r = env_.Run({"instance", "create", "--name", "web", "--volume", "vol-1", "--volume", "vol-9",
                "--floating-ip", "new", "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: attach volume vol-9: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("done: create i-1, attach volume vol-1\n"
                       "not done: attach volume vol-9, allocate a floating IP in local, "
                       "associate floating IP (the new one)\n"
                       "finish with:\n"
                       "  orbelin volume attach vol-9 --instance i-1 --wait\n"
                       "  orbelin floating-ip allocate --region local --wait\n"
                       "  orbelin floating-ip associate <id> --instance i-1 --wait\n"),
            std::string::npos)
      << r.err;
  // What was done stays.
  EXPECT_NE(Ok({"volume", "get", "vol-1"}).find("attached=i-1"), std::string::npos);
  EXPECT_NE(Ok({"instance", "get", "i-1"}).find("RESOURCE_STATE_RUNNING"), std::string::npos);
}

TEST_F(DayWork, AFirewallIsCreatedWithItsRulesAndAttached) {
  Ok({"instance", "create", "--name", "web", "--wait"});
  Ok({"firewall", "create", "--name", "web", "--rule", "in:tcp:443:0.0.0.0/0:accept", "--rule",
      "in:tcp:80:::/0:accept", "--instance", "i-1", "--wait"});
  const std::string fw = Ok({"firewall", "get", "fw-1"});
  EXPECT_NE(fw.find("fw-1  name=web rules=2\n  in tcp 443 0.0.0.0/0 accept\n"
                    "  in tcp 80 ::/0 accept\n"),
            std::string::npos)
      << fw;
  EXPECT_NE(Ok({"instance", "describe", "i-1"}).find("fw-1 (web)"), std::string::npos);

  // Each part is checked as add-rule's flag checks it, before anything is sent.
  const int before = Operations();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"sideways:tcp:22:0.0.0.0/0:accept", "the direction must be in or out"},
      {"in:tcpp:22:0.0.0.0/0:accept", "the protocol must be tcp, udp, icmp or any"},
      {"in:tcp:22:0.0.0.0/0:allow", "the action must be accept or drop"},
      {"in:tcp:22:accept", "want DIRECTION:PROTOCOL:PORT:REMOTE:ACTION"},
      {"in:tcp:22::accept", "the remote range is empty"},
      {"in:tcp::0.0.0.0/0:accept",
       "a tcp or udp rule needs a port or range (1-65535 for every port)"},
      {"in:udp::0.0.0.0/0:accept", "a tcp or udp rule needs a port or range"},
  };
  for (const auto& [spec, why] : bad) {
    const auto r = env_.Run({"firewall", "create", "--name", "x", "--rule", spec});
    EXPECT_EQ(r.status, 1) << spec;
    EXPECT_NE(r.err.find("--rule \"" + spec + "\": " + why), std::string::npos) << r.err;
  }
  const auto r = env_.Run({"firewall", "add-rule", "fw-1", "--direction", "sideways"});
  EXPECT_NE(r.err.find("must be in or out"), std::string::npos) << r.err;
  EXPECT_EQ(Operations(), before);
}

TEST_F(DayWork, ScriptsGetTheTablesColumns) {
  Ok({"instance", "create", "--name", "web", "--wait"});
  Ok({"volume", "create", "--name", "data", "--size", "10", "--wait"});
  EXPECT_EQ(Ok({"instance", "list", "-o", "tsv"}),
            "i-1\tweb\tc1.small\tlocal\tRESOURCE_STATE_RUNNING\n");
  // id key=value lines: the values in their order, an empty one kept as an empty cell.
  EXPECT_EQ(Ok({"volume", "list", "-o", "tsv"}),
            "vol-1\tdata\t10GB\tstandard\tRESOURCE_STATE_RUNNING\t\n");
  const std::string block = Ok({"instance", "describe", "i-1", "-o", "tsv"});
  EXPECT_EQ(block.rfind("id\ti-1\nname\tweb\nstate\tRESOURCE_STATE_RUNNING\n", 0), 0u) << block;
  EXPECT_EQ(Ok({"catalog", "regions", "-o", "tsv"}).find("local\t"), 0u);
  // A write: the operation's cells, after a wait its end.
  EXPECT_EQ(Ok({"instance", "stop", "i-1", "--wait", "-o", "tsv"}),
            "op-3\tOPERATION_STATE_DONE\tstop i-1: done\n");
}

TEST_F(DayWork, SmallerMends) {
  // Nothing to change is refused before anything is sent, as app update refuses it.
  Ok({"instance", "create", "--name", "web", "--wait"});
  const int before = Operations();
  auto r = env_.Run({"instance", "update", "i-1", "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: nothing to change: pass --name, --tag, --user-data or --protection\n");
  EXPECT_EQ(Operations(), before);

  EXPECT_NE(Ok({"catalog", "regions"}).find("local  name="), std::string::npos);
  EXPECT_EQ(json::parse(Ok({"catalog", "regions", "-o", "json"}))[0].contains("id"), true);

  // --app names the app and tenant as the full list does.
  const std::string all = Ok({"service", "list"});
  const std::string one = Ok({"service", "list", "--app", "app_default"});
  EXPECT_NE(all.find(one.substr(one.find('\n') + 1)), std::string::npos) << all << one;
  EXPECT_EQ(one.find("app_default"), std::string::npos) << one;
}

}  // namespace

namespace {

// The same day by names: no id copied by hand. An id still works as it did; a name two
// resources share is refused naming both; a command that changed something before a name
// failed is not run again.
TEST_F(DayWork, NamesGoWhereIdsGo) {
  Ok({"ssh-key", "create", "--name", "laptop", "--out", env_.Home() + "/laptop.key"});
  Ok({"volume", "create", "--name", "data", "--size", "10", "--wait"});
  Ok({"firewall", "create", "--name", "web", "--rule", "in:tcp:443:0.0.0.0/0:accept", "--wait"});
  Ok({"instance", "create", "--name", "api", "--ssh-key", "laptop", "--firewall", "web", "--volume",
      "data", "--floating-ip", "new", "--wait"});
  const json in = json::parse(Ok({"instance", "get", "api", "-o", "json"}));
  EXPECT_EQ(in["id"], "i-1");
  EXPECT_EQ(in["sshKeys"], json::array({"key-1"}));
  EXPECT_EQ(in["securityGroups"], json::array({"fw-1"}));
  Ok({"instance", "stop", "api", "--wait"});
  Ok({"volume", "detach", "data", "--wait"});
  Ok({"volume", "attach", "data", "--instance", "api", "--wait"});
  EXPECT_EQ(json::parse(Ok({"volume", "get", "vol-1", "-o", "json"}))["attachedTo"], "i-1");

  // Two of one name: refused, both ids named, nothing changed.
  Ok({"instance", "create", "--name", "api", "--wait"});
  auto r = env_.Run({"instance", "stop", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: instance api names 2 of them (i-1, i-2); give one of its ids\n");
  // No such name: the service's own refusal.
  r = env_.Run({"instance", "get", "nope"});
  EXPECT_EQ(r.err, "error: rpc error: code = NotFound desc = instance nope not found\n");

  // Every delete waits when asked: once it returns the resource is gone. Several operations
  // are waited for at once; one that does not exist gives no hint to follow it.
  const std::string fip = json::parse(Ok({"instance", "get", "i-1", "-o", "json"}))["publicIp"];
  Ok({"floating-ip", "disassociate", "fip-1", "--wait"});
  Ok({"floating-ip", "release", "fip-1", "--yes", "--wait"});
  Ok({"instance", "delete", "i-1", "--yes", "--wait"});
  Ok({"firewall", "delete", "web", "--yes", "--wait"});
  Ok({"ssh-key", "delete", "laptop", "--yes", "--wait"});
  EXPECT_EQ(Ok({"floating-ip", "list", "-o", "tsv"}).find(fip), std::string::npos);
  EXPECT_EQ(Ok({"firewall", "list", "-o", "tsv"}), "");
  EXPECT_EQ(Ok({"operation", "wait", "op-1", "op-2"}),
            "operation op-1 OPERATION_STATE_DONE: create vol-1: done\n"
            "operation op-2 OPERATION_STATE_DONE: create fw-1: done\n");
  r = env_.Run({"operation", "wait", "op-1", "op-999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: rpc error: code = NotFound desc = operation op-999 not found\n");

  // The instance is made before its disk is looked for: the command is not run again.
  const int before = static_cast<int>(json::parse(Ok({"instance", "list", "-o", "json"})).size());
  r = env_.Run({"instance", "create", "--name", "db", "--volume", "nope", "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(static_cast<int>(json::parse(Ok({"instance", "list", "-o", "json"})).size()),
            before + 1);
}

// A stored session the service refuses says how to sign in again; a script's own token
// (ORBELIN_TOKEN) is the script's to renew, so nothing is added for it.
TEST_F(DayWork, ARefusedSessionSaysHowToSignInAgain) {
  support::TempDir elsewhere;
  support::Sandbox other(elsewhere.Path() + "/state");
  const std::string foreign = other.Token();
  ASSERT_EQ(support::RunBinary({"login", "--with-token"}, env_.Home(), env_.Server().Env(), foreign)
                .status,
            0);
  auto r = env_.Run({"instance", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the session was refused; sign in again with: orbelin login\n"),
            std::string::npos)
      << r.err;
  r = env_.Run({"instance", "list"}, {{"ORBELIN_TOKEN", support::Bare(foreign)}});
  EXPECT_EQ(r.err.find("sign in again"), std::string::npos) << r.err;
}

// One rule is removed and the other stays; a rule that is not there is refused, listing those
// that are; set-rules replaces them all.
TEST_F(DayWork, ARuleIsRemovedAlone) {
  Ok({"firewall", "create", "--name", "edge", "--rule", "in:tcp:443:0.0.0.0/0:accept", "--rule",
      "in:tcp:22:10.0.0.0/8:accept", "--wait"});
  Ok({"firewall", "remove-rule", "edge", "--port", "22", "--remote", "10.0.0.0/8", "--wait"});
  EXPECT_EQ(Ok({"firewall", "get", "edge"}),
            "fw-1  name=edge rules=1\n  in tcp 443 0.0.0.0/0 accept\n");
  auto r = env_.Run({"firewall", "remove-rule", "fw-1", "--rule", "in:tcp:22:10.0.0.0/8:accept"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: firewall fw-1 has no rule in tcp 22 10.0.0.0/8 accept; its rules:\n"
            "  in tcp 443 0.0.0.0/0 accept\n");
  Ok({"firewall", "set-rules", "edge", "--rule", "in:udp:53:0.0.0.0/0:accept", "--yes", "--wait"});
  EXPECT_EQ(Ok({"firewall", "get", "fw-1"}),
            "fw-1  name=edge rules=1\n  in udp 53 0.0.0.0/0 accept\n");
}

// The columns a person asks for, and lists filtered by tag and state.
TEST_F(DayWork, ColumnsAndFilters) {
  const std::string made = Ok({"instance", "create", "--name", "web", "--tag", "env=prod",
                               "--floating-ip", "new", "--wait"});
  const std::string ip = json::parse(Ok({"instance", "get", "web", "-o", "json"}))["publicIp"];
  ASSERT_FALSE(ip.empty());
  // create --wait ends with the addresses it has.
  EXPECT_NE(made.find("i-1  public_ip=" + ip + " private_ip=10.0.0.3\n"), std::string::npos)
      << made;
  Ok({"instance", "create", "--name", "db", "--wait"});
  Ok({"instance", "stop", "db", "--wait"});

  EXPECT_EQ(Ok({"instance", "list", "--columns", "ID,NAME,PUBLIC_IP", "--no-header"}),
            "i-1  web  " + ip + "\ni-2  db   \n");
  const std::string wide = Ok({"instance", "list", "-o", "wide"});
  EXPECT_EQ(wide.rfind("ID   NAME  TYPE      REGION  STATE                   PUBLIC_IP ", 0), 0u)
      << wide;
  EXPECT_NE(wide.find(ip + "  10.0.0.3    env=prod"), std::string::npos) << wide;
  // Any field by its JSON name, in tsv too.
  EXPECT_EQ(Ok({"instance", "list", "--columns", "name,privateIp", "-o", "tsv"}),
            "web\t10.0.0.3\ndb\t10.0.0.4\n");
  EXPECT_EQ(Ok({"instance", "list", "--tag", "env=prod", "-o", "tsv", "--columns", "ID"}), "i-1\n");
  EXPECT_EQ(Ok({"instance", "list", "--state", "stopped", "--jq", ".[].name"}), "db\n");
  EXPECT_EQ(Ok({"instance", "list", "--state", "running", "--limit", "5", "--jq", "length"}),
            "1\n");

  // The other lists keep their lines, and are tables when columns are asked for.
  Ok({"volume", "create", "--name", "data", "--size", "10", "--wait"});
  EXPECT_EQ(Ok({"volume", "list", "--columns", "NAME,sizeGb", "-o", "tsv"}), "data\t10\n");
  EXPECT_EQ(Ok({"volume", "list"}).rfind("vol-1  name=data size=10GB", 0), 0u);
  EXPECT_EQ(Ok({"volume", "list", "-o", "wide"}).rfind("ID     NAME  SIZE", 0), 0u);

  auto r = env_.Run({"instance", "list", "--columns", "ID,ADDRESS"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--columns: no column \"ADDRESS\"; give ID, NAME"), std::string::npos)
      << r.err;
  r = env_.Run({"instance", "list", "--state", "up"});
  EXPECT_NE(r.err.find("invalid --state \"up\": give pending"), std::string::npos) << r.err;
}

// Every answer carries the service's id of the request; a failure as JSON names it, and the
// sandbox's log has the row of it.
TEST_F(DayWork, AFailureNamesItsRequestId) {
  const auto r = env_.Run({"instance", "get", "nope", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  const std::string id = json::parse(r.err)["error"]["request_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("req-[0-9a-f]{16}"))) << r.err;
  std::string log;
  for (int i = 0; i < 100 && log.find(id) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(env_.Server().LogPath());
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("grpc ComputeService/GetInstance NotFound " + id), std::string::npos) << log;
}

// --debug traces every request, gRPC and HTTP, on standard error; no secret is in it: not the
// access token, not a principal's secret, not the tokens the sign-in returns (JWTs: "eyJ").
TEST_F(DayWork, TheTraceShowsEveryRequestAndNoSecret) {
  const std::string creds = env_.Server().Run("principal create --tenant t_demo --name ci");
  const auto field = [&creds](const std::string& key) {
    const size_t at = creds.find(key);
    const size_t end = creds.find('\n', at);
    return text_trim(creds.substr(at + key.size(), end - at - key.size()));
  };
  const std::string id = field("client id:"), secret = field("secret:");
  ASSERT_FALSE(secret.empty()) << creds;
  support::TempDir home;
  auto r = support::RunBinary(
      {"login", "--client-id", id, "--tenant", "t_demo", "--client-secret-stdin", "--debug"},
      home.Path(), env_.Server().Env(), secret + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string trace = r.err;
  EXPECT_NE(r.err.find("debug: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" http POST http://"), std::string::npos) << r.err;
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"instance", "list"},
                                               {"service", "list"},
                                               {"instance", "get", "x"}}) {
    auto traced = support::RunBinary(argv, home.Path(),
                                     {{"ORBELIN_DEBUG", "1"},
                                      {"ORBELIN_GRPC", env_.Server().Env().at("ORBELIN_GRPC")},
                                      {"ORBELIN_REST", env_.Server().Env().at("ORBELIN_REST")}});
    trace += traced.err;
  }
  EXPECT_NE(trace.find(" grpc /orbelin.v1.ComputeService/ListInstances 127.0.0.1:"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" http GET http://127.0.0.1:"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" NotFound "), std::string::npos) << trace;
  EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
  EXPECT_EQ(trace.find("eyJ"), std::string::npos) << trace;
}

}  // namespace
