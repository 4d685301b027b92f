#include <gtest/gtest.h>

#include <sstream>

#include "cmd/app.h"
#include "sdk/client.h"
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
  auto call_ctx = client->Context(ctx).WithMetadata(
      {{"authorization", "Bearer tok"}, {"x-orbelin-app", "a1"}});
  WaitResult r;
  try {
    app.maybeWait(*client, call_ctx, Op("op-1", 1), wait);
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

}  // namespace
