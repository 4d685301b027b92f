// The commands that reach the rest of the contract, with the real binary against the real
// sandbox: one test per group, each step's status and the words its output must hold.
#include <gtest/gtest.h>

#include <regex>

#include "support/cli.h"
#include "support/sandbox.h"

namespace {

// Chains commands so that what one prints feeds the next: Step runs a command and hands back its
// standard output, Capture cuts an id out of that text, and the id becomes an argument or an
// expected word of a later Step. Order inside a test therefore matters, since a resource must
// exist before it is read, attached or deleted. Failed checks are recorded without stopping the
// test, so one broken step can make later ones fail too; read the first failure first. The tests
// share no ids.
class Contract : public testing::Test {
 protected:
  // Runs argv (as the operator when admin is set), expects status 0 and every word in its
  // output; returns the output.
  std::string Step(const std::vector<std::string>& argv, const std::vector<std::string>& words,
                   bool admin = false) {
    // Joined only for failure messages. The command itself receives argv, so an argument with
    // spaces stays one argument.
    std::string line;
    for (const auto& a : argv) line += a + " ";
    const auto r = admin ? env_.RunAsOperator(argv) : env_.Run(argv);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    // Words are looked for in standard output only, each on its own, so their order is not
    // checked. An empty list leaves the exit status as the sole check.
    for (const auto& w : words)
      EXPECT_NE(r.out.find(w), std::string::npos) << line << "\n" << r.out;
    return r.out;
  }
  // The first capture of pattern in text, failing the test when there is none.
  static std::string Capture(const std::string& text, const std::string& pattern) {
    std::smatch m;
    // Searches anywhere in the text and takes the first match, so a pattern must be specific
    // enough to skip headers and other rows.
    if (!std::regex_search(text, m, std::regex(pattern))) {
      ADD_FAILURE() << "no " << pattern << " in:\n" << text;
      return "missing";
    }
    // The conversion to std::string copies the match, which callers need because text is often a
    // temporary that dies with their statement.
    return m[1];
  }

  // GoogleTest builds a new fixture object for each test, so steps share this environment within a
  // test but not between tests.
  support::SignedInSandbox env_;
};

TEST_F(Contract, Storage) {
  std::string out = Step({"volume", "create", "--name", "data", "--size", "20", "--wait"},
                         {"OPERATION_STATE_DONE"});
  // The id ends at the first whitespace: "resource=vol-1 " would give vol-1.
  const std::string vol = Capture(out, R"(resource=(\S+))");
  Step({"volume", "get", vol}, {vol + "  name=data size=20GB"});
  out = Step({"snapshot", "create", "--from-volume", vol, "--name", "s1", "--wait"}, {});
  const std::string snap = Capture(out, R"(resource=(\S+))");
  Step({"snapshot", "get", snap}, {snap + "  name=s1"});
  out = Step({"backup-policy", "create", "--name", "nightly", "--volume", vol}, {});
  // Here the id comes from the list row, where it stands before two spaces and the name.
  const std::string bp = Capture(Step({"backup-policy", "list"}, {}), R"((\S+)  name=nightly)");
  Step({"backup-policy", "get", bp}, {bp + "  name=nightly vol=" + vol});
  out = Step({"volume", "create", "--name", "scratch", "--size", "1", "--wait"}, {});
  const std::string scratch = Capture(out, R"(resource=(\S+))");
  Step({"volume", "delete", scratch, "--wait"}, {"OPERATION_STATE_DONE"});
  // Absence needs its own check, as Step can only require words to be present.
  EXPECT_EQ(Step({"volume", "list"}, {}).find("name=scratch"), std::string::npos);
  // Run directly because Step would count the expected status 1 as a failure.
  const auto gone = env_.Run({"volume", "get", scratch});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("not found"), std::string::npos) << gone.err;
}

TEST_F(Contract, ImagesNetworkAndOperations) {
  std::string out = Step({"instance", "create", "--name", "web", "--wait"}, {});
  const std::string inst = Capture(out, R"(resource=(\S+))");
  // The space after the group makes the id a whole word followed by more text: "operation op-1
  // OPERATION_STATE_DONE" gives op-1.
  const std::string op = Capture(out, R"(operation (\S+) )");
  Step({"operation", "get", op}, {"id        " + op, "OPERATION_STATE_DONE", "resource  "});
  // The create above already waited, so this checks that waiting on a finished operation still
  // succeeds and reports its end state.
  Step({"operation", "wait", op}, {"operation " + op + " OPERATION_STATE_DONE"});
  // Instants keep their fraction of a second: with whole seconds an operation's age read 0 until
  // the next second began, so a short operation ran on past its length.
  Capture(Step({"operation", "get", op, "-o", "json"}, {}),
          R"re("createdAt": ?"[0-9T:-]+(\.[0-9]+)Z")re");

  out = Step({"image", "create", "--from-instance", inst, "--name", "golden", "--wait"}, {});
  const std::string img = Capture(out, R"(resource=(\S+))");
  Step({"image", "update", img, "--description", "the golden image", "--tag", "tier=gold"},
       {img + "  name=golden"});
  Step({"image", "get", img}, {img + "  name=golden", "  the golden image"});

  Step({"ssh-key", "create", "--name", "laptop"}, {});
  const std::string key = Capture(Step({"ssh-key", "list"}, {}), R"((\S+)  name=laptop)");
  Step({"ssh-key", "get", key}, {key + "  name=laptop"});

  out = Step({"firewall", "create", "--name", "edge", "--wait"}, {});
  const std::string fw = Capture(Step({"firewall", "list"}, {}), R"((\S+)  name=edge)");
  Step({"firewall", "add-rule", fw, "--port", "22", "--wait"}, {});
  // Only the port was passed to add-rule, so this line also pins the defaults: inbound, tcp, any
  // IPv4 source, accept.
  Step({"firewall", "get", fw}, {fw + "  name=edge rules=1", "  in tcp 22 0.0.0.0/0 accept"});
  // Attach comes first so that the detach below has an attachment to remove.
  Step({"firewall", "attach", fw, "--instance", inst, "--wait"}, {"OPERATION_STATE_DONE"});
  Step({"firewall", "detach", fw, "--instance", inst, "--wait"}, {"OPERATION_STATE_DONE"});

  out = Step({"floating-ip", "allocate", "--name", "front", "--wait"}, {});
  const std::string ip = Capture(out, R"(resource=(\S+))");
  Step({"floating-ip", "rdns", ip, "www.example.com", "--wait"}, {"OPERATION_STATE_DONE"});
  Step({"floating-ip", "get", ip}, {ip + "  name=front", "rdns=www.example.com"});
}

TEST_F(Contract, AppsTenantsAndCatalog) {
  // The two leading spaces keep the match off an id at the very start of the output; the first app
  // found is used.
  const std::string app = Capture(Step({"app", "list"}, {}), R"(  (app_\S+))");
  Step({"app", "get", app}, {"id           " + app});
  Step({"app", "members", app}, {"PRINCIPAL", "ROLE"});
  Step({"app", "roles"}, {"ID", "PERMISSIONS"});
  // No words are required: exit status 0 is the whole check.
  Step({"app", "can", "instance.create"}, {});
  Step({"tenant", "organizations"}, {});
  Step({"catalog", "offerings"}, {});
}

TEST_F(Contract, AdminInventoryPoolsAndEntitlements) {
  Step({"admin", "inventory", "list"}, {"ID"}, true);
  Step({"admin", "inventory", "purchase", "--provider", "sandbox-a", "--kind", "server",
        "--native-id", "srv-1", "--spec", "c1.small"},
       {"recorded "}, true);
  // Finds the purchase above by the native id it was given, through the provider filter.
  Step({"admin", "inventory", "list", "--provider", "sandbox-a"}, {"srv-1"}, true);
  Step({"admin", "pool-policy", "set", "--provider", "sandbox-a", "--kind", "server", "--min", "1",
        "--max", "3"},
       {"set "}, true);
  Step({"admin", "pool-policy", "list"}, {"sandbox-a", "server"}, true);
  Step({"admin", "entitlement", "set", "--provider", "sandbox-a", "--kind", "server", "--purchased",
        "4"},
       {"set "}, true);
  Step({"admin", "entitlement", "list"}, {"sandbox-a"}, true);
}

TEST_F(Contract, AdminMigrationsAndProviderEntries) {
  std::string out = Step({"instance", "create", "--name", "m", "--wait"}, {});
  const std::string inst = Capture(out, R"(resource=(\S+))");
  Step({"admin", "migrate", "instance", inst, "--to", "sandbox-b", "--wait"},
       {"OPERATION_STATE_DONE"}, true);
  // The leading newline ties the id to the start of a row and rules out the first line of output.
  // The spaces before "instance" may vary with column padding.
  const std::string mig =
      Capture(Step({"admin", "migrations", "list"}, {}, true), R"(\n(\S+) +instance)");
  // The runs of spaces are part of the expected text, so changing the label column's width breaks
  // this step.
  Step({"admin", "migrations", "get", mig}, {"id             " + mig, "dest           sandbox-b"},
       true);

  out = Step({"admin", "region", "provider", "create", "--provider", "sandbox-a", "--native-id",
              "fra9", "--name", "Frankfurt 9"},
             {"created "}, true);
  const std::string region = Capture(out, R"(created (\S+))");
  Step({"admin", "region", "provider", "delete", region}, {"deleted " + region}, true);
  // The delete's own answer is not enough; the id must also be gone from the list.
  EXPECT_EQ(Step({"admin", "region", "provider", "list"}, {}, true).find(region),
            std::string::npos);
  out = Step({"admin", "instance-type", "provider", "create", "--provider", "sandbox-a",
              "--native-id", "x1", "--name", "X1"},
             {"created "}, true);
  const std::string type = Capture(out, R"(created (\S+))");
  // For the instance type only the delete's answer is checked, with no list afterwards.
  Step({"admin", "instance-type", "provider", "delete", type}, {"deleted " + type}, true);
}

}  // namespace
