/*
 * Drives the SDK client against a fake gRPC server on loopback and checks both what arrives there
 * and how failures read to the caller. Most calls go through GetOp, with the server's reply,
 * failure or delay scripted beforehand under kGet. ErrorOf turns what a call throws into text,
 * which the tests compare with the expected wording. The last tests cover the retry configuration,
 * addresses refused at dial time and the contexts that bound a call; they need no server.
 */
#include "orbelinsdk/client.h"

#include <gtest/gtest.h>

#include <future>

#include "base/error.h"
#include "support/cli.h"
#include "support/grpc_server.h"
#include "wire/contract.h"

namespace {

using namespace std::chrono_literals;
using orbelin::v1::GetOperationRequest;
using orbelin::v1::Operation;
using orbelin::v1::OperationService;

constexpr const char* kGet = "/orbelin.v1.OperationService/GetOperation";

using support::ErrorOf;

// Passes ctx on as it is, without adding the client's token or app. A caller that wants those must
// wrap the context with client.Context first; the deadline and cancellation tests hand in a bare
// one.
Operation GetOp(orbelinsdk::Client& client, const net::Context& ctx, const std::string& id) {
  GetOperationRequest req;
  req.set_id(id);
  return orbelinsdk::Call(ctx, client, &OperationService::Stub::GetOperation, req);
}

TEST(Client, MetadataCarriesTokenAndAppOnlyWhenSet) {
  support::FakeGrpcServer server;
  Operation op;
  op.set_id("op-1");
  op.set_state(orbelin::v1::OPERATION_STATE_DONE);
  server.Reply(kGet, op);

  struct Case {
    std::vector<orbelinsdk::Option> opts;
    std::string authorization;
    std::string app;
  };
  // The four combinations of token and app: both, token alone, app alone, neither. An empty
  // expected string stands for a header that must be absent.
  const std::vector<Case> cases = {
      {{orbelinsdk::WithToken("tok"), orbelinsdk::WithApp("app_1"), orbelinsdk::WithInsecure()},
       "Bearer tok",
       "app_1"},
      {{orbelinsdk::WithToken("tok")}, "Bearer tok", ""},
      {{orbelinsdk::WithApp("app_2")}, "", "app_2"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    auto client = orbelinsdk::Client::Dial(server.Address(), c.opts);
    // Metadata already on the context is replaced, never merged.
    auto ctx =
        net::Context::Background().WithMetadata({{"x-orbelin-app", "stale"}, {"other", "x"}});
    Operation got = GetOp(*client, client->Context(ctx), "op-1");
    EXPECT_EQ(got.id(), "op-1");
    // The server is shared by all the cases and its record keeps growing, so the newest call is
    // the one just made.
    const auto call = server.Calls().back();
    EXPECT_EQ(call.method, kGet);
    EXPECT_EQ(call.Request<GetOperationRequest>().id(), "op-1");
    EXPECT_EQ(call.MetaCount("authorization"), c.authorization.empty() ? 0u : 1u);
    EXPECT_EQ(call.Meta("authorization"), c.authorization);
    // The count tells a missing header from an empty one, and would show a stale value sent beside
    // the new one. Where the case sets no app, the stale value must be gone as well, hence 0.
    EXPECT_EQ(call.MetaCount("x-orbelin-app"), c.app.empty() ? 0u : 1u);
    EXPECT_EQ(call.Meta("x-orbelin-app"), c.app);
    EXPECT_EQ(call.MetaCount("other"), 0u);
  }
}

TEST(Client, FailuresReadAsGoStatusErrors) {
  // Nothing listens: dialling succeeds, the first call is Unavailable (after the retries'
  // pauses, which the other case does not wait for).
  auto refused = std::async(std::launch::async, [] {
    auto nowhere = orbelinsdk::Client::Dial("127.0.0.1:1", {});
    // The limit bounds the wait, but the retries have to give up before it: if the 5 seconds ran
    // out first, the code would be DeadlineExceeded and not Unavailable.
    auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), 5s);
    // The init-capture gives the lambda an ordinary reference to ctx, because a structured binding
    // cannot be captured directly before C++20.
    return ErrorOf([&, &ctx = ctx] { GetOp(*nowhere, ctx, "x"); });
  });
  support::FakeGrpcServer server;
  server.Fail(kGet, grpc::StatusCode::NOT_FOUND, "operation op-9 not found");
  auto client = orbelinsdk::Client::Dial(server.Address(), {});
  EXPECT_EQ(ErrorOf([&] { GetOp(*client, client->Context(net::Context::Background()), "op-9"); }),
            "rpc error: code = NotFound desc = operation op-9 not found");
  // get() waits for the other thread. Only the prefix is compared, since the rest of the
  // description is left open.
  EXPECT_EQ(refused.get().rfind("rpc error: code = Unavailable desc = ", 0), 0u);
}

TEST(Client, EndedContextsFailTheCall) {
  support::FakeGrpcServer server;
  server.Delay(kGet, 2s);
  server.Reply(kGet, Operation());
  auto client = orbelinsdk::Client::Dial(server.Address(), {});
  {
    // 200 ms against a 2 s delay, so the deadline ends the call long before the reply is due. The
    // cancel function must stay in scope during the call, because destroying it cancels the
    // context.
    auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), 200ms);
    EXPECT_EQ(ErrorOf([&, &ctx = ctx] { GetOp(*client, ctx, "slow"); }),
              "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
  auto [ctx, cancel] = net::WithCancel(net::Context::Background());
  cancel();
  EXPECT_EQ(ErrorOf([&, &ctx = ctx] { GetOp(*client, ctx, "x"); }),
            "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(server.Calls("x").size(), 0u);
}

// The retry config a dial attaches is the literal written at build time; it must say what the
// contract says today: every read, and no write, retried on Unavailable.
TEST(Client, TheRetryConfigIsTheContractsReads) {
  const std::string config = orbelinsdk::RetryServiceConfig();
  EXPECT_EQ(config, wire::RetryServiceConfigJSON());
  // The equality above would also hold if both sides were wrong in the same way, so one known read
  // and one known write are looked up by name. The search is for exact text, spacing included.
  EXPECT_NE(config.find(R"({"service":"orbelin.v1.ComputeService","method":"ListInstances"})"),
            std::string::npos);
  EXPECT_EQ(config.find("CreateInstance"), std::string::npos);
}

TEST(Client, DialRefusesUnusableTargets) {
  // The target is quoted as given, so an empty one leaves nothing between "dial " and the colon.
  EXPECT_EQ(ErrorOf([] { orbelinsdk::Client::Dial("", {}); }), "dial : missing address");
  EXPECT_EQ(ErrorOf([] { orbelinsdk::Client::Dial("host name:1", {}); }),
            "dial host name:1: invalid character in address");
}

TEST(Context, DeadlinesAndCancellationFlowToChildren) {
  auto [parent, cancel_parent] = net::WithTimeout(net::Context::Background(), 1h);
  // The child asks for 2 hours under a parent of 1 hour, so it gets the parent's deadline.
  auto [child, cancel_child] = net::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline()) << "a child never outlives its parent";
  EXPECT_EQ(child.Err(), "");
  cancel_parent();
  EXPECT_EQ(child.Err(), "context canceled");
  // A negative timeout puts the deadline in the past, so the context is expired from the start and
  // the test need not sleep.
  auto [past, cancel_past] = net::WithTimeout(net::Context::Background(), -1s);
  EXPECT_EQ(past.Err(), "context deadline exceeded");
  {
    auto [scoped, cancel_scoped] = net::WithCancel(net::Context::Background());
    // Copied before the cancellation, so the check below also shows that copies share one state.
    // The cancel function is never called: it is moved into an inner scope and destroyed there.
    auto copy = scoped;
    { net::CancelFunc moved = std::move(cancel_scoped); }
    EXPECT_EQ(copy.Err(), "context canceled") << "the cancel function cancels when it goes";
  }
}

}  // namespace
