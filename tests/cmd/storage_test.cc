// Volume, snapshot and backup-policy commands against the loopback API: the request each
// command line sends and the exact output.
#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace {

// The reply shared by the commands that start an operation. It names resource r-1, but only the
// commands that make something new, such as snapshot create or backup-policy run, print
// resource=r-1. Modify, attach, detach, delete and restore leave it out.
const std::string kOp = support::OpText("op-1", "OPERATION_STATE_PENDING", "r-1");

// Each row gives a command line, the method it must call, the scripted reply, the request expected
// in protobuf text form and the exact output. Fields at their zero value do not appear in that
// text, so a missing field in .sent means zero, false or empty. Where .read is set, it names the
// call made before the write and its reply.
TEST(Volume, RequestsAndOutput) {
  // The list row passes a stray argument that is accepted, and state 99, which has no name and
  // prints as its number. In the second modify row size -5 and type io9 are sent as typed, leaving
  // the judgement to the server. There --iops 0 replaces the 3000 that was read, so iops vanishes
  // from the request, while the first modify row keeps it.
  support::RunCallTable({
      {.argv = {"volume", "list", "extra"},
       .method = "StorageService/ListVolumes",
       .reply =
           R"(volumes { id: "v-1" name: "data" size_gb: 20 type: "gp3" state: RESOURCE_STATE_RUNNING attached_to: "i-1" }
          volumes { id: "v-2" state: 99 })",
       .sent = "",
       .out = "v-1  name=data size=20GB type=gp3 state=RESOURCE_STATE_RUNNING attached=i-1\n"
              "v-2  name= size=0GB type= state=99 attached=\n"},
      // Read-then-write: what is not given keeps the volume's value.
      {.argv = {"volumes", "modify", "v-1"},
       .method = "StorageService/ModifyVolume",
       .reply = kOp,
       .sent = "id: \"v-1\" size_gb: 20 type: \"gp3\" iops: 3000",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n",
       .read = {"StorageService/GetVolume", R"(id: "v-1" size_gb: 20 type: "gp3" iops: 3000)"}},
      {.argv = {"volume", "modify", "v-1", "--size", "-5", "--type", "io9", "--iops", "0",
                "--throughput", "125"},
       .method = "StorageService/ModifyVolume",
       .reply = kOp,
       .sent = "id: \"v-1\" size_gb: -5 type: \"io9\" throughput: 125",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n",
       .read = {"StorageService/GetVolume", R"(id: "v-1" size_gb: 20 type: "gp3" iops: 3000)"}},
      {.argv = {"volume", "attach", "v-1", "--instance", "i-1"},
       .method = "StorageService/AttachVolume",
       .reply = kOp,
       .sent = "id: \"v-1\" instance_id: \"i-1\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {.argv = {"volume", "detach", "v-1", "--force"},
       .method = "StorageService/DetachVolume",
       .reply = kOp,
       .sent = "id: \"v-1\" force: true",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n"},
  });
}

// The rows also go through the aliases snap and snapshots, which must reach the same methods as
// snapshot.
TEST(Snapshot, RequestsAndOutput) {
  // The src column is the source volume followed directly by the source instance, so v-2 and i-2
  // print as v-2i-2; with one of them empty, the other stands alone. A create without flags is
  // sent as an empty request.
  support::RunCallTable({
      {.argv = {"snap", "list"},
       .method = "StorageService/ListSnapshots",
       .reply =
           R"(snapshots { id: "s-1" name: "n" size_gb: 8 status: "ready" origin: "manual" source_volume: "v-1" }
          snapshots { id: "s-2" source_volume: "v-2" source_instance: "i-2" })",
       .sent = "",
       .out = "s-1  name=n size=8GB status=ready origin=manual src=v-1\n"
              "s-2  name= size=0GB status= origin= src=v-2i-2\n"},
      {.argv = {"snapshot", "create"},
       .method = "StorageService/CreateSnapshot",
       .reply = kOp,
       .sent = "",
       .out = "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\n"},
      {.argv = {"snapshots", "create", "--from-volume", "v-1", "--from-instance", "i-1", "--name",
                "n", "--description", "d"},
       .method = "StorageService/CreateSnapshot",
       .reply = kOp,
       .sent =
           "source_volume_id: \"v-1\" source_instance_id: \"i-1\" description: \"d\" name: \"n\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\n"},
      {.argv = {"snapshot", "delete", "s-1"},
       .method = "StorageService/DeleteSnapshot",
       .reply = kOp,
       .sent = "id: \"s-1\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {.argv = {"snapshot", "restore", "s-1"},
       .method = "StorageService/RestoreVolumeFromSnapshot",
       .reply = kOp,
       .sent = "id: \"s-1\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {.argv = {"snapshot", "create-volume", "s-1", "--name", "copy"},
       .method = "StorageService/CreateVolumeFromSnapshot",
       .reply = kOp,
       .sent = "id: \"s-1\" name: \"copy\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\n"},
  });
}

TEST(BackupPolicy, RequestsAndOutput) {
  // 1740794400 seconds is 2025-03-01T02:00:00Z, and the 5 nanoseconds must not show in the printed
  // time.
  const std::string policy =
      R"(id: "bp-1" name: "nightly" schedule: "daily" enabled: true next_run_at { seconds: 1740794400 nanos: 5 })";
  // These values differ from what create sends by default (daily, keep 7, enabled). An update that
  // fell back to defaults would therefore show up in the request. After the rename, weekly and 3
  // are sent, while enabled is false and so absent from the text.
  const std::pair<std::string, std::string> weekly = {
      "StorageService/GetBackupPolicy",
      R"(id: "bp-1" name: "n" schedule: "weekly" retention_keep: 3 enabled: false source_volume: "v-1")"};
  // One line serves every create and update row because the output is built from the server's
  // reply, which is always the policy above, and not from the flags. That is why it says nightly
  // even after a rename to "renamed".
  const std::string line =
      "bp-1  name=nightly schedule=daily enabled=true next=2025-03-01T02:00:00Z\n";
  // Policy bp-2 has no next run, which prints as the start of the epoch, 1970-01-01T00:00:00Z. In
  // the last update row, --keep 0 and --enabled=false both become absent fields, while
  // retention_days: 2 is carried over from the policy that was read. Delete gets an empty reply,
  // so the id in its output comes from the command line.
  support::RunCallTable({
      {.argv = {"backup", "list"},
       .method = "StorageService/ListBackupPolicies",
       .reply =
           R"(policies { id: "bp-1" name: "n" source_volume: "v-1" schedule: "@every 6h" retention_keep: 3 retention_days: 9 enabled: true next_run_at { seconds: 1740794400 } }
          policies { id: "bp-2" })",
       .sent = "",
       .out = "bp-1  name=n vol=v-1 schedule=@every 6h keep=3 days=9 enabled=true "
              "next=2025-03-01T02:00:00Z\n"
              "bp-2  name= vol= schedule= keep=0 days=0 enabled=false next=1970-01-01T00:00:00Z\n"},
      // Defaults are sent; --enabled=false turns the schedule off.
      {.argv = {"backup-policy", "create", "--volume", "v-1"},
       .method = "StorageService/CreateBackupPolicy",
       .reply = policy,
       .sent = "source_volume_id: \"v-1\" schedule: \"daily\" retention_keep: 7 enabled: true",
       .out = line},
      {.argv = {"backup-policies", "create", "--volume", "v-1", "--name", "n", "--schedule",
                "@every 1h", "--keep", "0", "--days", "30", "--enabled=false"},
       .method = "StorageService/CreateBackupPolicy",
       .reply = policy,
       .sent = "name: \"n\" source_volume_id: \"v-1\" schedule: \"@every 1h\" retention_days: 30",
       .out = line},
      // update is read-then-write: a flag not given keeps the policy's value, not its default;
      // an explicit value (false included) applies.
      {.argv = {"backup-policy", "update", "bp-1", "--name", "renamed"},
       .method = "StorageService/UpdateBackupPolicy",
       .reply = policy,
       .sent = "id: \"bp-1\" name: \"renamed\" schedule: \"weekly\" retention_keep: 3",
       .out = line,
       .read = weekly},
      {.argv = {"backup-policy", "update", "bp-1", "--enabled=false", "--keep", "0", "--schedule",
                "daily"},
       .method = "StorageService/UpdateBackupPolicy",
       .reply = policy,
       .sent = "id: \"bp-1\" name: \"n\" schedule: \"daily\" retention_days: 2",
       .out = line,
       .read =
           {"StorageService/GetBackupPolicy",
            R"(id: "bp-1" name: "n" schedule: "weekly" retention_keep: 3 retention_days: 2 enabled: true)"}},
      {.argv = {"backup-policy", "delete", "bp-1"},
       .method = "StorageService/DeleteBackupPolicy",
       .reply = "",
       .sent = "id: \"bp-1\"",
       .out = "deleted bp-1\n"},
      {.argv = {"backup-policy", "run", "bp-1"},
       .method = "StorageService/RunBackupPolicy",
       .reply = kOp,
       .sent = "id: \"bp-1\"",
       .out = "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\n"},
  });
}

TEST(Storage, WaitPollsToDoneAndToFailed) {
  support::ApiFixture api;
  api.Reply("StorageService/RunBackupPolicy", kOp);
  // The two replies are given out in order: the first poll finds the operation running and the
  // second finds it done. The count of two below shows that polling stops there.
  api.Reply("OperationService/GetOperation", support::OpText("op-1", "OPERATION_STATE_RUNNING"));
  api.Reply("OperationService/GetOperation",
            support::OpText("op-1", "OPERATION_STATE_DONE", "r-1", "snapshot s-9"));
  auto r = api.Run({"backup-policy", "run", "bp-1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The operation's first line comes before the wait, and "waiting" is printed once however many
  // polls follow.
  EXPECT_EQ(r.out,
            "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\nwaiting\n"
            "operation op-1 OPERATION_STATE_DONE: snapshot s-9\n");
  EXPECT_EQ(api.Requests("OperationService/GetOperation").size(), 2u);
  api.Verify();

  // A second fixture keeps this half's replies and recorded calls apart from those of the
  // successful wait.
  support::ApiFixture failed;
  failed.Reply("StorageService/DetachVolume", kOp);
  // A failed operation is an ordinary reply to the poll, not a failed call. The command itself has
  // to turn it into status 1 and an error with the operation's message.
  failed.Reply("OperationService/GetOperation",
               support::OpText("op-1", "OPERATION_STATE_FAILED", "", "volume busy"));
  r = failed.Run({"volume", "detach", "v-1", "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "operation op-1 (OPERATION_STATE_PENDING)\nwaiting\n"
            "Error: operation op-1 failed: volume busy\n");
  failed.Verify();
}

TEST(Storage, BadInputIsRefusedBeforeAnyCall) {
  // The cases cover wrong argument counts, missing required flags and values that do not parse.
  // 99999999999 is a well-formed number but exceeds 2147483647, the largest 32-bit signed value,
  // so --iops reports it as out of range and not as bad syntax.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"volume", "modify"}, "accepts 1 arg(s), received 0"},
      {{"volume", "attach", "v-1"}, "required flag(s) \"instance\" not set"},
      {{"volume", "modify", "v-1", "--size", "abc"},
       "invalid argument \"abc\" for \"--size\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"volume", "modify", "v-1", "--iops", "99999999999"},
       "invalid argument \"99999999999\" for \"--iops\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"backup-policy", "create"}, "required flag(s) \"volume\" not set"},
      {{"backup-policy", "create", "--volume", "v", "--enabled=maybe"},
       "invalid argument \"maybe\" for \"--enabled\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"snapshot", "delete", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& [argv, message] : cases) {
    // A new fixture for each case means Called can speak for that command line alone.
    support::ApiFixture api;
    auto r = api.Run(argv);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(argv);
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_FALSE(api.Called());
  }
}

TEST(Storage, ServerErrorsReachTheUserUnchanged) {
  support::ApiFixture api;
  // The status is set on the server side, so the code name PermissionDenied and the text "not
  // yours" must both survive the way through the client into the output.
  api.Fail("StorageService/ListVolumes", grpc::StatusCode::PERMISSION_DENIED, "not yours");
  auto r = api.Run({"volume", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: rpc error: code = PermissionDenied desc = not yours\n");
  api.Verify();
}

}  // namespace
