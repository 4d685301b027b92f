/*
 * Checks the root command in two ways: in process, with an extra command added to the real tree,
 * and by running the built binary with a temporary home. The in-process tests dial a fake gRPC
 * server and look at the metadata it recorded, or swap in a factory that throws to see how
 * failures come out. A failure shows up twice, as "Error: ..." on standard output and "error: ..."
 * on standard error, and both texts are compared exactly. The last test feeds the generated
 * completion script to bash and reads the words it offers.
 */
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/grpc_server.h"

namespace {

using orbelin::v1::GetOperationRequest;
using orbelin::v1::Operation;
using orbelin::v1::OperationService;

constexpr const char* kGet = "/orbelin.v1.OperationService/GetOperation";

// Runs args through the real root with one extra command, "probe <id>", that fetches an
// operation through the App's wrapped API factory, as every API command does.
support::CliResult RunProbe(const std::vector<std::string>& args, cmd::ClientFunc factory) {
  std::ostringstream out;
  support::CliResult result;
  // Execute writes its "Error: ..." line to out and then throws; the catch below adds the "error:
  // ..." line and status 1. The probe's lambda holds a bare pointer to the App, so it must run
  // while root is in scope, as it does inside Execute.
  try {
    auto root = cmd::NewRootWithREST(out, factory, nullptr);
    auto* app = &cmd::AppOf(*root);
    auto probe = std::make_unique<cli::Command>("probe <id>", "Fetch an operation");
    probe->args = cli::ExactArgs(1);
    probe->run = [app](cli::Command&, const std::vector<std::string>& a) {
      // The client is asked for only here, once the arguments have passed ExactArgs, so a parse
      // error never reaches the factory.
      cmd::ClientCall call = app->client();
      GetOperationRequest req;
      req.set_id(a[0]);
      Operation op =
          orbelinsdk::Call(call.ctx, *call.client, &OperationService::Stub::GetOperation, req);
      app->out << op.id() << "\n";
    };
    root->AddCommand(std::move(probe));
    root->Execute(args);
  } catch (const std::exception& e) {
    result.err = std::string("error: ") + e.what() + "\n";
    result.status = 1;
  }
  // Read after the try block, so what was printed before a throw is kept.
  result.out = out.str();
  return result;
}

TEST(Root, AppFlagReplacesTheConfiguredAppOfTheCall) {
  support::FakeGrpcServer server;
  Operation op;
  op.set_id("op-1");
  server.Reply(kGet, op);
  const auto factory = support::DialFactory(server.Address(), "tok", "app_default");

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"probe", "op-1"}, "app_default"},
      {{"--app", "a1", "probe", "op-1"}, "a1"},
      {{"probe", "op-1", "--app", "a1"}, "a1"},      // persistent: also after the command
      {{"probe", "op-1", "--app="}, "app_default"},  // empty means absent
  };
  for (const auto& [args, app] : cases) {
    auto r = RunProbe(args, factory);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "op-1\n");
    // One server serves all the cases, so the last recorded call is the one this case made.
    const auto call = server.Calls().back();
    // Exactly one value: with --app a1 the header must hold a1 in place of app_default, not both.
    EXPECT_EQ(call.MetaCount("x-orbelin-app"), 1u);
    EXPECT_EQ(call.Meta("x-orbelin-app"), app);
    EXPECT_EQ(call.Meta("authorization"), "Bearer tok");
  }
}

TEST(Root, FactoryAndCallErrorsReachMainUnchanged) {
  support::FakeGrpcServer server;
  server.Fail(kGet, grpc::StatusCode::PERMISSION_DENIED, "not yours");
  auto r = RunProbe({"probe", "op-1"}, support::DialFactory(server.Address(), "", ""));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: rpc error: code = PermissionDenied desc = not yours\n");
  EXPECT_EQ(r.err, "error: rpc error: code = PermissionDenied desc = not yours\n");

  // Here the factory itself throws, so no call is made, yet the error takes the same two forms.
  r = RunProbe({"probe", "op-1"}, []() -> cmd::ClientCall {
    throw orbelin::Error("not signed in; run orbelin login");
  });
  EXPECT_EQ(r.out, "Error: not signed in; run orbelin login\n");
  EXPECT_EQ(r.err, "error: not signed in; run orbelin login\n");

  // The parser's errors come before the factory is asked for anything.
  bool asked = false;
  // Were the factory reached, asked would turn true and the message would be "x" instead of the
  // argument count.
  r = RunProbe({"probe"}, [&]() -> cmd::ClientCall {
    asked = true;
    throw orbelin::Error("x");
  });
  EXPECT_EQ(r.out, "Error: accepts 1 arg(s), received 0\n");
  EXPECT_FALSE(asked);
}

TEST(Binary, HelpErrorsAndExitStatus) {
  support::TempDir home;
  auto r = support::RunBinary({}, home.Path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Provider-agnostic cloud orbelin CLI");
  EXPECT_NE(r.out.find("      --app id          app to act in for this command (default: "
                       "the one chosen with orbelin app use)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  -o, --output format   output format: text, json, tsv or wide\n"),
            std::string::npos);
  // r must still hold the output of the run without arguments, as both spellings of help are
  // compared with it.
  EXPECT_EQ(support::RunBinary({"--help"}, home.Path()).out, r.out);
  EXPECT_EQ(support::RunBinary({"help"}, home.Path()).out, r.out);

  r = support::RunBinary({"nosuch"}, home.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error: unknown command \"nosuch\" for \"orbelin\"\n"
            "Run 'orbelin --help' for usage.\n");
  EXPECT_EQ(r.err, "error: unknown command \"nosuch\" for \"orbelin\"\n");

  r = support::RunBinary({"--bogus"}, home.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: unknown flag: --bogus\n");
  EXPECT_EQ(r.err, "error: unknown flag: --bogus\n");
}

TEST(Binary, BashCompletionWorksInARealBash) {
  support::TempDir home;
  auto script = support::RunBinary({"completion", "bash"}, home.Path());
  // COMP_CWORD is the index of the word being completed: 1 is "co" after the binary's path, 2 the
  // empty word after "completion". "${COMPREPLY[*]}" joins the candidates with spaces, so each
  // request gives one line.
  ASSERT_EQ(script.status, 0);
  // Load the script in bash and ask it to complete "orbelin co" and "orbelin completion ".
  const std::string cmdline = script.out + "\n" + "COMP_WORDS=(" + support::BinaryPath() +
                              " co); COMP_CWORD=1; __orbelin_complete;"
                              " echo \"${COMPREPLY[*]}\"\n"
                              "COMP_WORDS=(" +
                              support::BinaryPath() +
                              " completion ''); COMP_CWORD=2; __orbelin_complete;"
                              " echo \"${COMPREPLY[*]}\"\n";
  support::TempDir dir;
  const std::string file = dir.Path() + "/probe.sh";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(cmdline.c_str(), f);
  // Closing flushes the buffered text; bash could otherwise read an incomplete script.
  fclose(f);
  FILE* p = popen(("bash " + file).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  // A line longer than the buffer arrives in pieces, which the loop joins again.
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) got += buf;
  // pclose waits for bash and returns its status, so the output is read to its end first.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(got, "completion\nbash fish zsh\n");
}

}  // namespace
