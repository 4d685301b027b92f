// The client on the way to a real cloud, against the real sandbox and the real binary: lists
// that span pages, TLS chosen by the address's form, and commands that survive transient faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>

#include "orbelinsdk/client.h"
#include "support/cli.h"
#include "support/http_server.h"
#include "support/sandbox.h"

namespace {

using namespace orbelin::v1;

// Starts a fresh sandbox over a temporary folder for each test, runs the command-line binary
// against it, and judges the exit status, standard output and standard error. The paging test also
// dials a client of its own, to fill the sandbox and to look at the single pages that the binary
// joins together. Addresses, token and authority reach the binary through an environment map, or
// through a profile kept in the temporary home. Runs that wait on retries go side by side as
// futures, and the test's own thread collects and checks them. Occurrences of a piece of text
// stand for rows, instances or server calls.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file that cannot be opened reads as an empty string; no error is raised here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RealNetwork, ListsFollowTheSandboxsPages) {
  support::TempDir data, home;
  const int grpc_port = support::FreePort();
  // Pages of 7 make the 30 instances below span five pages: four full ones and a last one of 2.
  support::Sandbox sandbox(data.Path() + "/state", grpc_port, support::FreePort(), "1h",
                           {"--page-size", "7"});
  const std::string token = support::Bare(sandbox.Token());
  auto client = orbelinsdk::Client::Dial("127.0.0.1:" + std::to_string(grpc_port),
                                         {orbelinsdk::WithToken(token)});
  const net::Context ctx = client->Context(net::Context::Background());
  for (int i = 0; i < 30; ++i) {
    CreateInstanceRequest req;
    req.mutable_instance()->set_name("n" + std::to_string(i));
    orbelinsdk::Call(ctx, *client, &ComputeService::Stub::CreateInstance, req);
  }

  auto env = sandbox.Env();
  env["ORBELIN_TOKEN"] = token;
  const auto table = support::RunBinary({"instance", "list"}, home.Path(), env);
  ASSERT_EQ(table.status, 0) << table.err;
  // One newline for the header and one for each of 30 rows. A list that stopped after its first
  // page would give 8.
  EXPECT_EQ(Count(table.out, "\n"), 31u) << table.out;
  const auto json = support::RunBinary({"instance", "list", "-o", "json"}, home.Path(), env);
  // The quoted key together with the start of its value matches once per instance, so names such
  // as n7 do not add to the count.
  EXPECT_EQ(Count(json.out, "\"id\":\"i-"), 30u);
  // Several pages still have to come out as one JSON array.
  EXPECT_EQ(json.out.front(), '[');

  const std::string log = data.Path() + "/state.log";
  // The full lists above have already left their calls in the log, so only the growth from here on
  // belongs to the limited run.
  const size_t before = Count(ReadAll(log), "ListInstances");
  const auto limited = support::RunBinary({"instance", "list", "--limit", "10"}, home.Path(), env);
  EXPECT_EQ(Count(limited.out, "\n"), 11u) << limited.out;
  // The first page gives 7 rows and the second the missing 3. Fetching the whole list and cutting
  // it afterwards would show five calls.
  EXPECT_EQ(Count(ReadAll(log), "ListInstances") - before, 2u) << "pages of 7: two for 10 rows";

  // The pages themselves: a size honoured up to the maximum, the total, and tokens that only
  // the list they came from accepts.
  ListInstancesRequest big;
  // Far more than the 30 instances there are, so one page must hold them all and leave no token
  // for a next one.
  big.mutable_page()->set_page_size(5000);
  const auto all = orbelinsdk::Call(ctx, *client, &ComputeService::Stub::ListInstances, big);
  EXPECT_EQ(all.instances_size(), 30);
  EXPECT_EQ(all.meta().total(), 30);
  EXPECT_EQ(all.meta().next_page_token(), "");
  const auto first =
      orbelinsdk::Call(ctx, *client, &ComputeService::Stub::ListInstances, ListInstancesRequest());
  // With no size in the request the server's own page size applies. The check is fatal because the
  // token of this page is used below.
  ASSERT_EQ(first.instances_size(), 7);
  ASSERT_FALSE(first.meta().next_page_token().empty());
  // The 30 creates left more operations than one page holds, which yields a genuine token that
  // belongs to a different list.
  const auto ops = orbelinsdk::Call(ctx, *client, &OperationService::Stub::ListOperations,
                                    ListOperationsRequest());
  ASSERT_FALSE(ops.meta().next_page_token().empty());
  std::string forged = first.meta().next_page_token();
  // Picks a digit that differs from the one in place: '1' becomes '2' and anything else becomes
  // '1', so the token is altered whatever it held.
  forged[3] = forged[3] == '1' ? '2' : '1';
  struct Case {
    std::string token;
    int size;
  };
  // In order: a valid token from the wrong list, an altered token, text that never was a token,
  // and a negative size. The last carries no token, so the size alone must cause its refusal.
  for (const Case& c : std::vector<Case>{
           {ops.meta().next_page_token(), 0}, {forged, 0}, {"garbage", 0}, {"", -1}}) {
    ListInstancesRequest req;
    req.mutable_page()->set_page_token(c.token);
    req.mutable_page()->set_page_size(c.size);
    try {
      orbelinsdk::Call(ctx, *client, &ComputeService::Stub::ListInstances, req);
      // Reached only when the call did not throw. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted token " << c.token << " size " << c.size;
    } catch (const orbelin::Error& e) {
      EXPECT_NE(std::string(e.what()).find("code = InvalidArgument"), std::string::npos)
          << e.what();
    }
  }
}

// Builds one environment that works for gRPC and REST, then changes a single variable in a copy
// for each failing case, so that an error can be put down to that variable.
TEST(RealNetwork, TLSByTheAddresssForm) {
  support::TempDir data, home;
  const int grpc_port = support::FreePort(), http_port = support::FreePort();
  support::Sandbox sandbox(data.Path() + "/state", grpc_port, http_port, "1h", {"--tls"});
  const std::string ca = data.Path() + "/state/ca.pem";
  // The token names the https issuer the server records.
  const std::string token = support::Bare(sandbox.Run("token"));
  const std::string grpc = "https://127.0.0.1:" + std::to_string(grpc_port);
  std::map<std::string, std::string> env = {
      {"ORBELIN_TOKEN", token},
      {"ORBELIN_GRPC", grpc},
      {"ORBELIN_REST", "https://127.0.0.1:" + std::to_string(http_port)},
      {"ORBELIN_CA_FILE", ca}};
  const auto listed = support::RunBinary({"instance", "list"}, home.Path(), env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // output begins with the table's header.
  EXPECT_EQ(listed.out.rfind("ID", 0), 0u) << listed.out;
  // This command goes over REST, so the pair of runs covers both addresses with the same CA file.
  const auto services = support::RunBinary({"service", "list"}, home.Path(), env);
  EXPECT_EQ(services.status, 0) << services.err;

  // The certificate has to hold for the host name as well as for the IP address used above.
  auto by_name = env;
  by_name["ORBELIN_GRPC"] = "https://localhost:" + std::to_string(grpc_port);
  const auto named = support::RunBinary({"instance", "list"}, home.Path(), by_name);
  EXPECT_EQ(named.status, 0) << named.err;

  // key is the variable to replace and value what it becomes; error is a fragment the message must
  // contain, not the whole line.
  struct Case {
    const char* what;
    std::string key, value, error;
  };
  // Has to exist before the cases are built, since one of them takes its port. A TLS handshake is
  // not an HTTP request, so this server may end without having served one.
  support::FakeHttpServer plaintext;
  plaintext.AllowUnused();
  const std::vector<Case> cases = {
      {"no private authority", "ORBELIN_CA_FILE", "",
       "the server's certificate is not signed by an authority this machine trusts"},
      {"plaintext to the TLS port", "ORBELIN_GRPC", "127.0.0.1:" + std::to_string(grpc_port),
       "the server closed the connection at once (if it speaks TLS"},
      {"TLS to a plaintext port", "ORBELIN_GRPC",
       "https://127.0.0.1:" + std::to_string(plaintext.Port()),
       "the server does not speak TLS on this port"},
      {"the HTTPS port as gRPC", "ORBELIN_GRPC", "https://127.0.0.1:" + std::to_string(http_port),
       "the server speaks TLS but not gRPC on this port"},
      {"a CA file that is not one", "ORBELIN_CA_FILE", "/etc/hostname", "no PEM certificate"},
  };
  // Side by side: each case spends its time in the channel's retries.
  std::vector<std::future<support::ProcessResult>> runs;
  for (const Case& c : cases) {
    auto bad = env;
    bad[c.key] = c.value;
    // The launch policy forces a thread for each run; a deferred one would start only at get(),
    // one after another. The environment is copied because it ends with this iteration, while home
    // outlives all the runs.
    runs.push_back(std::async(std::launch::async, [bad, &home] {
      return support::RunBinary({"instance", "list"}, home.Path(), bad);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Futures were pushed in the order of the cases, so the same index pairs a result with its
    // case.
    const auto r = runs[i].get();
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    // The token must not leak into an error message.
    EXPECT_EQ(r.err.find(token), std::string::npos);
    // Only our line: the gRPC library's own log lines stay out of standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
  }
  auto rest_untrusted = env;
  rest_untrusted.erase("ORBELIN_CA_FILE");
  const auto r = support::RunBinary({"service", "list"}, home.Path(), rest_untrusted);
  EXPECT_EQ(r.status, 1);
  // In the same plain words as the gRPC side.
  EXPECT_NE(r.err.find("the server's certificate is not signed by an authority this machine "
                       "trusts (set ORBELIN_CA_FILE"),
            std::string::npos)
      << r.err;
}

// A profile keeps its authority: no variable is needed for either side once the profile names
// the file, and the file must read as certificates.
TEST(RealNetwork, AProfileKeepsItsAuthority) {
  support::TempDir data, home;
  const int grpc_port = support::FreePort(), http_port = support::FreePort();
  support::Sandbox sandbox(data.Path() + "/state", grpc_port, http_port, "1h", {"--tls"});
  const std::string ca = data.Path() + "/state/ca.pem";
  // Passes an empty environment map, so whatever address, token or authority a command uses must
  // come from its arguments, its input or the profile saved in home.
  const auto run = [&](const std::vector<std::string>& args, const std::string& in = "") {
    return support::RunBinary(args, home.Path(), {}, in);
  };
  auto r = run({"profile", "create", "prod", "--grpc",
                "https://127.0.0.1:" + std::to_string(grpc_port), "--rest",
                "https://127.0.0.1:" + std::to_string(http_port), "--ca-file", "/etc/hostname"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --ca-file /etc/hostname holds no PEM certificate\n");
  r = run({"profile", "create", "prod", "--grpc", "https://127.0.0.1:" + std::to_string(grpc_port),
           "--rest", "https://127.0.0.1:" + std::to_string(http_port), "--ca-file", ca});
  ASSERT_EQ(r.status, 0) << r.err;
  // The token goes in through standard input. This has to come before the lists, which have no
  // ORBELIN_TOKEN to fall back on.
  r = run({"--profile", "prod", "login", "--with-token"}, sandbox.Run("token"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The gRPC side first, then the REST side with the service list; both must find the authority
  // through the profile alone.
  r = run({"--profile", "prod", "instance", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--profile", "prod", "service", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--profile", "prod", "status"});
  EXPECT_NE(r.out.find("authority  " + ca), std::string::npos) << r.out;
  r = run({"profile", "list", "-o", "json"});
  EXPECT_NE(r.out.find("\"caFile\":\"" + ca + "\""), std::string::npos) << r.out;
  // The variable still wins for one command.
  r = support::RunBinary({"--profile", "prod", "instance", "list"}, home.Path(),
                         {{"ORBELIN_CA_FILE", "/etc/hostname"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no PEM certificate"), std::string::npos) << r.err;
  // The default profile's file is as it always was.
  EXPECT_EQ(ReadAll(home.Path() + "/.orbelin/config.json").find("ca_file"), std::string::npos);
}

TEST(RealNetwork, CommandsSurviveTransientFaults) {
  support::TempDir data, home;
  support::Sandbox sandbox(data.Path() + "/state", 0, 0, "1h", {"--fail-rate", "0.1"});
  // No port is fixed in this test, so the addresses have to come from the sandbox itself.
  auto env = sandbox.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox.Token());
  // Reads, four at a time: the retries' pauses, not the work, take the time.
  std::vector<std::vector<std::string>> reads(20, {"instance", "list"});
  reads.insert(reads.end(), 10, {"service", "list"});
  // The 30 reads run in eight batches: seven of four and a last one of two, which is why the inner
  // loop stops at the smaller bound.
  for (size_t i = 0; i < reads.size(); i += 4) {
    std::vector<std::future<support::ProcessResult>> runs;
    for (size_t j = i; j < std::min(i + 4, reads.size()); ++j) {
      // j is copied because the loop goes on changing it while the thread runs. The rest is shared
      // by reference and only read, and the batch is collected before the next one starts.
      runs.push_back(std::async(std::launch::async,
                                [&, j] { return support::RunBinary(reads[j], home.Path(), env); }));
    }
    for (size_t j = 0; j < runs.size(); ++j) {
      const auto r = runs[j].get();
      EXPECT_EQ(r.status, 0) << "run " << i + j << ": " << r.err;
    }
  }
  // Creates are sent once: each run either reports its instance, or fails before one was
  // made, or names the operation that goes on.
  int reported = 0;
  // All eight creates are under way at once, each with its own name from a copied i.
  std::vector<std::future<support::ProcessResult>> creates;
  for (int i = 0; i < 8; ++i) {
    creates.push_back(std::async(std::launch::async, [&, i] {
      return support::RunBinary({"instance", "create", "--name", "c" + std::to_string(i), "--wait"},
                                home.Path(), env);
    }));
  }
  for (auto& create : creates) {
    const auto r = create.get();
    if (r.status == 0) {
      ++reported;
    } else {
      // Reads as "if an operation was named, then the command to wait for it was too". A failure
      // that names no operation passes.
      EXPECT_TRUE(r.out.find("operation op-") == std::string::npos ||
                  r.err.find("orbelin operation wait op-") != std::string::npos)
          << r.out << r.err;
    }
  }
  const auto listed = support::RunBinary({"instance", "list", "-o", "json"}, home.Path(), env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A create sent again after it had already succeeded would leave more instances here than runs
  // that reported one.
  EXPECT_EQ(static_cast<int>(Count(listed.out, "\"id\":\"i-")), reported) << listed.out;
}

}  // namespace
