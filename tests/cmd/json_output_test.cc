// --output json through the shared command shapes, against the loopback API: lists as arrays
// of their items, single answers as objects, operations as they end after --wait,
// confirmations as {"verb": "id"}; bad values and commands without JSON refuse before calling.
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace {

// Pending and with a resource id, so it serves both as the printed answer without --wait and as
// the first answer that must not appear with it.
const std::string kOp = support::OpText("op-1", "OPERATION_STATE_PENDING", "i-1");

// Each row holds the arguments, the method, its reply, the expected request and the output. An
// empty list prints [] rather than nothing, and the list's meta part is dropped. The volume size
// appears as the string "10" because protobuf's JSON form writes 64-bit integers as strings. The
// delete reply is empty, so the id in the confirmation comes from the command line.
TEST(JSONOutput, ShapesPrintTheAnswerAsJSON) {
  support::RunCallTable({
      {{"instance", "list", "-o", "json"}, "ComputeService/ListInstances",
       R"(instances { id: "i-1" name: "web" state: RESOURCE_STATE_RUNNING }
          instances { id: "i-2" })",
       "", R"([{"id":"i-1","name":"web","state":"RESOURCE_STATE_RUNNING"},{"id":"i-2"}])" "\n"},
      {{"instance", "list", "--output", "json"}, "ComputeService/ListInstances", "", "", "[]\n"},
      {{"instance", "get", "i-1", "--output=json"}, "ComputeService/GetInstance",
       R"(id: "i-1" created_at { seconds: 1 })", "id: \"i-1\"",
       R"({"id":"i-1","createdAt":"1970-01-01T00:00:01Z"})" "\n"},
      {{"volume", "list", "-o", "json"}, "StorageService/ListVolumes",
       R"(volumes { id: "v-1" size_gb: 10 } meta { total: 1 })", "",
       R"([{"id":"v-1","sizeGb":"10"}])" "\n"},
      {{"instance", "stop", "i-1", "-o", "json"}, "ComputeService/StopInstance", kOp,
       "id: \"i-1\"",
       R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_PENDING"})" "\n"},
      {{"app", "delete", "a1", "-o", "json"}, "IamService/DeleteApp", "", "id: \"a1\"",
       R"({"deleted":"a1"})" "\n"},
  });
}

TEST(JSONOutput, WaitPrintsOnlyTheFinalOperation) {
  support::ApiFixture api;
  api.Reply("ComputeService/StartInstance", kOp);
  api.Reply("OperationService/GetOperation",
            support::OpText("op-1", "OPERATION_STATE_DONE", "i-1", "started"));
  support::IsolatedHome env;  // restores the environment afterwards
  // Selects JSON through the environment, with no -o on the command line. Neither the pending
  // operation nor the "waiting" line may be printed, so that stdout holds a single JSON document.
  env.Set("ORBELIN_OUTPUT", "json");
  const auto r = api.Run({"instance", "start", "i-1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"id":"op-1","resourceId":"i-1","state":"OPERATION_STATE_DONE","message":"started"})"
            "\n");
  api.Verify();
}

// One row has an unknown format, the other a valid format on a command that cannot produce it.
// Both share the fixture, so the check after the loop covers both.
TEST(JSONOutput, RefusalsComeBeforeAnyCall) {
  support::ApiFixture api;
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"instance", "list", "-o", "yaml"}, "invalid output format \"yaml\": use text or json"},
           {{"app", "use", "a1", "-o", "json"},
            "orbelin app use cannot print JSON yet; leave out --output json"}}) {
    const auto r = api.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: " + message + "\n");
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
  EXPECT_FALSE(api.Called());
}

}  // namespace
