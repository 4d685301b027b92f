#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "cmd/kit/app.h"
#include "cmd/kit/interrupt.h"
#include "cmd/kit/operation_life.h"
#include "cmd/kit/status_line.h"
#include "orbelinsdk/client.h"
#include "support/api_fixture.h"
#include "support/grpc_server.h"

namespace {

using namespace std::chrono_literals;
using orbelin::v1::Operation;

constexpr const char* kGet = "/orbelin.v1.OperationService/GetOperation";

Operation Op(const std::string& id, int state, const std::string& message = "") {
  Operation op;
  op.set_id(id);
  op.set_state(static_cast<orbelin::v1::OperationState>(state));
  op.set_message(message);
  return op;
}

struct WaitResult {
  std::string out;
  std::string error;
  std::vector<support::RecordedCall> polls;
};

// Runs maybeWait for op-1 against server with a client configured for app_conf, on a call
// context that carries --app's value, as a command run with --app a1 would.
WaitResult Wait(support::FakeGrpcServer& server, bool wait, std::chrono::milliseconds limit = 5s) {
  std::ostringstream out;
  cmd::App app(out);
  auto client = orbelinsdk::Client::Dial(
      server.Address(), {orbelinsdk::WithToken("tok"), orbelinsdk::WithApp("app_conf")});
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), limit);
  auto call_ctx =
      client->Context(ctx).WithMetadata({{"authorization", "Bearer tok"}, {"x-orbelin-app", "a1"}});
  WaitResult r;
  try {
    cmd::maybeWait(app, *client, call_ctx, Op("op-1", 1), wait);
  } catch (const orbelin::Error& e) {
    r.error = e.what();
  }
  r.out = out.str();
  r.polls = server.Calls(kGet);
  return r;
}

TEST(MaybeWait, WithoutWaitNothingHappens) {
  support::FakeGrpcServer server;
  WaitResult r = Wait(server, false);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.polls.empty());
}

TEST(MaybeWait, DoneOnTheFirstPoll) {
  support::FakeGrpcServer server;
  server.Reply(kGet, Op("op-1", 3));
  WaitResult r = Wait(server, true);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "waiting\noperation op-1 OPERATION_STATE_DONE: \n");
  ASSERT_EQ(r.polls.size(), 1u);
  EXPECT_EQ(r.polls[0].Request<orbelin::v1::GetOperationRequest>().id(), "op-1");
  // Polls act in the app the command acted in: --app's, not the configured one.
  EXPECT_EQ(r.polls[0].Meta("x-orbelin-app"), "a1");
  EXPECT_EQ(r.polls[0].Meta("authorization"), "Bearer tok");
}

TEST(MaybeWait, RunsThroughPendingStatesUntilDone) {
  support::FakeGrpcServer server;
  server.Reply(kGet, Op("op-1", 1));
  server.Reply(kGet, Op("op-1", 2));
  server.Reply(kGet, Op("op-1", 3, "created i-1"));
  WaitResult r = Wait(server, true);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "waiting\noperation op-1 OPERATION_STATE_DONE: created i-1\n");
  EXPECT_EQ(r.polls.size(), 3u);
}

TEST(MaybeWait, FailedOperationFailsTheCommand) {
  support::FakeGrpcServer server;
  server.Reply(kGet, Op("op-1", 4, "disk full"));
  WaitResult r = Wait(server, true);
  EXPECT_EQ(r.error, "operation op-1 failed: disk full");
  EXPECT_EQ(r.out, "waiting\n");
}

TEST(MaybeWait, UnnamedStateRunsIntoTheDeadline) {
  support::FakeGrpcServer server;
  server.Reply(kGet, Op("op-1", 7));
  WaitResult r = Wait(server, true, 1200ms);
  EXPECT_EQ(r.error, "context deadline exceeded");
  EXPECT_EQ(r.out, "waiting\n");
  // Polls at 0, 0.5 s and 1 s: one per tick, never more.
  EXPECT_GE(r.polls.size(), 2u);
  EXPECT_LE(r.polls.size(), 3u);
}

TEST(MaybeWait, RefusedPollEndsTheWaitAtOnce) {
  support::FakeGrpcServer server;
  server.Fail(kGet, grpc::StatusCode::PERMISSION_DENIED, "no access to op-1");
  WaitResult r = Wait(server, true);
  EXPECT_EQ(r.error, "rpc error: code = PermissionDenied desc = no access to op-1");
  EXPECT_EQ(r.out, "waiting\n");
  EXPECT_EQ(r.polls.size(), 1u);
}

// operation get shows every field; operation wait polls like --wait and ends with its line.
TEST(OperationCommands, GetAndWait) {
  support::RunCallTable(
      {
          {.argv = {"operation", "get", "op-1"},
           .method = "GetOperation",
           .reply =
               R"(id: "op-1" action: "instance.create" resource_type: "instance" resource_id: "i-1"
              state: OPERATION_STATE_RUNNING message: "booting" progress: 33 app: "app_1"
              created_at { seconds: 1700000000 } updated_at { seconds: 1700000060 })",
           .sent = R"(id: "op-1")",
           .out = "id        op-1\naction    instance.create\nresource  instance/i-1\n"
                  "state     OPERATION_STATE_RUNNING\nprogress  33%\nmessage   booting\napp       "
                  "app_1\n"
                  "created   2023-11-14T22:13:20Z\nupdated   2023-11-14T22:14:20Z\n"},
          {.argv = {"operation", "wait", "op-1"},
           .method = "GetOperation",
           .reply = R"(id: "op-1" state: OPERATION_STATE_DONE message: "created i-1")",
           .sent = R"(id: "op-1")",
           .out = "operation op-1 OPERATION_STATE_DONE: created i-1\n"},
          {.argv = {"op", "wait", "op-1", "-o", "json"},
           .method = "GetOperation",
           .reply = R"(id: "op-1" state: OPERATION_STATE_DONE)",
           .sent = R"(id: "op-1")",
           .out = "{\"id\":\"op-1\",\"state\":\"OPERATION_STATE_DONE\"}\n"},
      },
      "OperationService/");
}

TEST(OperationCommands, WaitRunsUntilTheEndAndFailsWithTheOperation) {
  support::ApiFixture api;
  api.Reply("OperationService/GetOperation", R"(id: "op-1" state: OPERATION_STATE_RUNNING)");
  api.Reply("OperationService/GetOperation",
            R"(id: "op-1" state: OPERATION_STATE_FAILED message: "disk full")");
  auto r = api.Run({"operation", "wait", "op-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: operation op-1 failed: disk full\n");
  EXPECT_EQ(r.err, "error: operation op-1 failed: disk full\n");
  EXPECT_EQ(api.Requests("OperationService/GetOperation").size(), 2u);
}

// --timeout bounds the whole command, its wait included, and ends it as the usual limit does.
TEST(WaitTimeout, EndsAWaitThatDoesNotFinish) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"instance", "start", "i-1", "--wait", "--timeout", "300ms"},
        std::vector<std::string>{"operation", "wait", "op-1", "--timeout", "300ms"}}) {
    SCOPED_TRACE(argv[0]);
    support::ApiFixture api;
    if (argv[0] == "instance") api.Reply("ComputeService/StartInstance", R"(id: "op-1")");
    api.Reply("OperationService/GetOperation", R"(id: "op-1" state: OPERATION_STATE_RUNNING)");
    auto r = api.Run(argv);
    EXPECT_EQ(r.status, 1);
    // Where the limit strikes decides the text: between polls, during a poll on our clock, or
    // on gRPC's own timer a moment before ours.
    EXPECT_TRUE(
        r.err == "error: context deadline exceeded\n" ||
        r.err == "error: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n" ||
        r.err == "error: rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n")
        << r.err;
    EXPECT_GE(api.Requests("OperationService/GetOperation").size(), 2u);
  }
}

// A wait that ends without the operation's own end says how to pick it up, whatever the
// format; a refused or mistaken --timeout is an error before anything is called.
TEST(WaitTimeout, NamesTheOperationToResumeAndRefusesBadLimits) {
  for (const char* format : {"text", "json"}) {
    support::ApiFixture api;
    api.Reply("ComputeService/StartInstance", R"(id: "op-1")");
    api.Reply("OperationService/GetOperation", R"(id: "op-1" state: OPERATION_STATE_RUNNING)");
    std::ostringstream err;
    auto r =
        support::RunCli({"instance", "start", "i-1", "--wait", "--timeout", "200ms", "-o", format},
                        api.Factory(), nullptr, [&err](cmd::App& app) { app.err = &err; });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(err.str().find("follow it with: orbelin operation wait op-1"), std::string::npos)
        << format << ": " << err.str();
  }
  for (const char* bad : {"0s", "-5s", "2500000h"}) {
    support::ApiFixture api;
    auto r = api.Run({"instance", "start", "i-1", "--wait", "--timeout", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("invalid --timeout")), std::string::npos) << bad << r.err;
    EXPECT_FALSE(api.Called());
  }
}

// A poll that meets Unavailable is a fault of the way there: the channel tries it five times,
// and when all five fail the wait goes on with the next poll.
TEST(MaybeWait, TransientFaultsDoNotEndTheWait) {
  support::FakeGrpcServer server;
  for (int i = 0; i < 5; ++i) server.Fail(kGet, grpc::StatusCode::UNAVAILABLE, "restarting");
  server.Reply(kGet, Op("op-1", 3, "created"));
  WaitResult r = Wait(server, true, 20s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "waiting\noperation op-1 OPERATION_STATE_DONE: created\n");
  EXPECT_EQ(r.polls.size(), 6u);
}

// SIGINT during a wait: the wait stops, the resume line goes to standard error, status 130.
// The signal is sent when the server sees the second poll, so the wait is under way.
TEST(WaitInterrupt, PrintsHowToResume) {
  support::ApiFixture api;
  api.Reply("ComputeService/StartInstance", R"(id: "op-7" state: OPERATION_STATE_PENDING)");
  api.Reply("OperationService/GetOperation", R"(id: "op-7" state: OPERATION_STATE_RUNNING)");
  std::atomic<int> polls{0};
  api.server.OnCall("/orbelin.v1.OperationService/GetOperation", [&polls] {
    if (++polls == 2) kill(getpid(), SIGINT);
  });
  auto r = api.Run({"instance", "start", "i-1", "--wait"});
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "operation op-7 (OPERATION_STATE_PENDING)\nwaiting\n");
  EXPECT_EQ(
      r.err,
      "operation op-7 continues on the server; follow it with: orbelin operation wait op-7\n");
  // Our handler is gone again: a later SIGINT would end the process as usual.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// The status line alone: drawn after the row's text and redrawn in place, cut to the terminal's
// width without splitting a character, erased before anything else is printed, its status
// escaped. The width is asked at every draw (a resize during the wait).
TEST(StatusLine, DrawsInPlaceAndErasesBeforeOutput) {
  const std::string save = "\0337", back = "\0338\033[J";
  std::ostringstream term, out;
  size_t columns = 80;
  cmd::StatusLine line(term, [&columns] { return columns; });
  line.Draw(3s);
  line.Erase();
  EXPECT_EQ(term.str(), "") << "nothing to draw or erase before a status";
  line.Show("op-1 RUNNING\x1b[2J");
  line.Draw(3s);
  EXPECT_EQ(term.str(), save + " op-1 RUNNING\\x1b[2J 3s");
  term.str("");
  columns = 25;  // 15 bytes: "é" (2 bytes) would straddle the cut
  line.Show("op-123456789aé");
  line.Draw(61s);
  EXPECT_EQ(term.str(), back + " op-123456789a");
  term.str("");
  line.Print(out, "deployment dep-4 succeeded\n");
  EXPECT_EQ(term.str(), back);
  EXPECT_EQ(out.str(), "deployment dep-4 succeeded\n");
  term.str("");
  line.Erase();
  EXPECT_EQ(term.str(), "") << "erased once only";
  line.Draw(62s);
  EXPECT_EQ(term.str(), save + " op-123456789a");
}

// The interrupt guard alone: a SIGINT is noted and the process goes on; the previous handler
// comes back after; a SIGINT the caller ignores stays ignored.
TEST(InterruptGuard, NotesOneSigintAndRestoresTheHandler) {
  const auto handler = [] {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  };
  ASSERT_EQ(handler(), SIG_DFL);
  {
    cmd::InterruptGuard guard;
    EXPECT_FALSE(guard.Interrupted());
    raise(SIGINT);
    EXPECT_TRUE(guard.Interrupted());
  }
  EXPECT_EQ(handler(), SIG_DFL);
  signal(SIGINT, SIG_IGN);
  {
    cmd::InterruptGuard guard;
    raise(SIGINT);
    EXPECT_FALSE(guard.Interrupted());
    EXPECT_EQ(handler(), SIG_IGN);
  }
  signal(SIGINT, SIG_DFL);
}

// Deletes ask only when a person can answer; only y or yes goes on, --yes skips the question.
TEST(DeleteQuestion, AnswersAndTerminals) {
  struct Case {
    bool ask;
    std::string typed;
    std::vector<std::string> extra;
    bool deletes;
    std::string prompt;
  };
  // The question names the instance by name and id, the app, and what goes with it, read just
  // before asking.
  const std::string q =
      "Delete instance web (i-1) in app app_default? Its floating IP fip-1 is disassociated; "
      "volume vol-2 is detached. [y/N] ";
  for (const Case& c : std::vector<Case>{
           {true, "y\n", {}, true, q},
           {true, " YES \n", {}, true, q},
           {true, "n\n", {}, false, q},
           {true, "\n", {}, false, q},
           {true, "", {}, false, q},  // end of input
           {true, "yep\n", {}, false, q},
           {true, "n\n", {"--yes"}, true, ""},
           {true, "n\n", {"-y"}, true, ""},
           {false, "n\n", {}, true, ""},  // no terminal: nothing is asked, as always
       }) {
    SCOPED_TRACE(c.typed + (c.ask ? " at a terminal" : " without one"));
    support::ApiFixture api;
    if (c.deletes) {
      api.Reply("ComputeService/DeleteInstance", R"(id: "op-1" state: OPERATION_STATE_PENDING)");
    }
    if (!c.prompt.empty()) {
      api.Reply("ComputeService/GetInstance", R"(id: "i-1" name: "web")");
      api.Reply("NetworkService/ListFloatingIps",
                R"(ips { id: "fip-1" attached_to: "i-1" } ips { id: "fip-2" attached_to: "i-9" })");
      api.Reply("StorageService/ListVolumes", R"(volumes { id: "vol-2" attached_to: "i-1" })");
    }
    std::istringstream in(c.typed);
    std::ostringstream err;
    std::vector<std::string> argv = {"instance", "delete", "i-1"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = support::RunCli(argv, api.Factory(), nullptr, [&](cmd::App& app) {
      app.ask = c.ask;
      app.in = &in;
      app.err = &err;
    });
    EXPECT_EQ(err.str(), c.prompt);
    if (c.deletes) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "operation op-1 (OPERATION_STATE_PENDING)\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "cancelled\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(api.Requests("ComputeService/DeleteInstance").empty());
    }
    api.Verify();
  }
}

}  // namespace
