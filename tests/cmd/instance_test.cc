/*
 * Runs the instance commands as a user would type them and compares exit status, standard output,
 * error output and the requests that reached the fixture's server. A test registers its canned
 * replies first, then runs the command line, then inspects the recorded calls, because the command
 * makes its calls while it runs. Simple commands are covered by a table with a new fixture per
 * row, and update by support::RunCallTable, since it reads before it writes. Refusals are checked
 * from both sides: the message shown, and the proof that no call was made.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/api_fixture.h"

namespace {

using namespace orbelin::v1;

// Full gRPC path prefix, as the fixture's server wants it when registering replies or looking up
// calls. The Sent and Reply helpers of ApiFixture take the shorter "ComputeService/Method" form
// instead, so the two are not interchangeable.
const std::string kSvc = "/orbelin.v1.ComputeService/";

// Builds the pending operation that a changing command gets as its answer. An empty resource is
// the proto3 default, so it is the same as leaving the field unset.
Operation Op(const std::string& id, const std::string& resource = "") {
  Operation op;
  op.set_id(id);
  op.set_state(OPERATION_STATE_PENDING);
  op.set_resource_id(resource);
  return op;
}

// The shared fixture, with the compute service's procedures named by their method alone.
struct Fixture : support::ApiFixture {
  // Hides the base method of the same name. The ApiFixture:: qualifier is required: without it the
  // call would find this method again and recurse without end.
  std::string Sent(const std::string& method) const {
    return ApiFixture::Sent("ComputeService/" + method);
  }
};

// The ids are chosen so that order matters: sorted as text, i-10 would come before i-2, so the
// expected table holds only if the server's order is kept.
TEST(Instance, ListPrintsATableInServerOrder) {
  Fixture f;
  ListInstancesResponse resp;
  auto* a = resp.add_instances();
  a->set_id("i-2");
  a->set_name("web-server");
  a->set_instance_type("c1.small");
  a->set_region("local");
  a->set_state(RESOURCE_STATE_RUNNING);
  auto* b = resp.add_instances();
  b->set_id("i-10");
  // Proto3 enums are open, so a number without a name survives the trip. The command must print it
  // as 42 rather than fail or leave the cell empty, which keeps it usable with a server that knows
  // more states.
  b->set_state(static_cast<ResourceState>(42));
  f.server.Reply(kSvc + "ListInstances", resp);
  auto r = f.Run({"instance", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest cell plus two spaces, and the last one is not padded.
  // Here that is 4+2, 10+2, 8+2 and 6+2, so STATE starts at offset 36 even in the i-10 row, whose
  // name, type and region are empty.
  EXPECT_EQ(r.out,
            "ID    NAME        TYPE      REGION  STATE\n"
            "i-2   web-server  c1.small  local   RESOURCE_STATE_RUNNING\n"
            "i-10                                42\n");
  EXPECT_EQ(f.Sent("ListInstances"), "");  // no page
  auto call = f.server.Calls().back();
  EXPECT_EQ(call.Meta("authorization"), "Bearer tok");
  // Without --app the call carries app_conf; the second fixture below shows that --app a1 takes
  // its place.
  EXPECT_EQ(call.Meta("x-orbelin-app"), "app_conf");

  // With no instances the header is still printed, its columns now only as wide as their titles.
  // This run also covers the plural alias "instances".
  Fixture empty;
  empty.server.Reply(kSvc + "ListInstances", ListInstancesResponse());
  EXPECT_EQ(empty.Run({"instances", "list", "--app", "a1"}).out, "ID  NAME  TYPE  REGION  STATE\n");
  EXPECT_EQ(empty.server.Calls().back().Meta("x-orbelin-app"), "a1");
}

TEST(Instance, RequestsAndOutputOfEveryCommand) {
  support::TempDir dir;
  const std::string file = dir.Path() + "/init.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any command reads it.
  std::ofstream(file) << "#cloud-config\npackages: [nginx]\n";

  // One command line with the method it must call, the request in protobuf text format and the
  // exact output. The method serves twice: it selects where the reply is registered and which
  // request is compared.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string sent;
    std::string out;
  };
  // The first row gives only --name, so its request pins the default region, type and image. A
  // --user-data value is sent literally unless it starts with "@", in which case the file's
  // content is sent. In the raw strings \n is a backslash and an n, because text format escapes
  // the line breaks of the file.
  const std::vector<Case> cases = {
      {{"instance", "create", "--name", "web"},
       "CreateInstance",
       R"(instance { name: "web" region: "local" instance_type: "c1.small" image: "alpine-3.20" })",
       "operation op-1 (OPERATION_STATE_PENDING) resource=i-9\n"},
      {{"instance", "create", "--name=db", "--type", "m1", "--image", "deb", "--region", "eu",
        "--user-data", "#cloud-config", "--protection"},
       "CreateInstance",
       R"(instance { name: "db" region: "eu" instance_type: "m1" image: "deb" user_data: "#cloud-config" deletion_protection: true })",
       "operation op-1 (OPERATION_STATE_PENDING) resource=i-9\n"},
      {{"instance", "create", "--name", "x", "--user-data", "@" + file},
       "CreateInstance",
       R"(instance { name: "x" region: "local" instance_type: "c1.small" image: "alpine-3.20" user_data: "#cloud-config\npackages: [nginx]\n" })",
       "operation op-1 (OPERATION_STATE_PENDING) resource=i-9\n"},
      {{"instance", "resize", "i-1", "--type", "c2.large"},
       "ResizeInstance",
       R"(id: "i-1" instance_type: "c2.large")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "start", "i-1"},
       "StartInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "stop", "i-1"},
       "StopInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "reboot", "i-1"},
       "RebootInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "suspend", "i-1"},
       "SuspendInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "resume", "i-1"},
       "ResumeInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
      {{"instance", "delete", "i-1"},
       "DeleteInstance",
       R"(id: "i-1")",
       "operation op-1 (OPERATION_STATE_PENDING)\n"},
  };
  // A new fixture for each row keeps a request recorded for one row from satisfying the next;
  // three rows call CreateInstance.
  for (const Case& c : cases) {
    Fixture f;
    // Only create gets a resource id in its reply, and only its expected output has the
    // resource=i-9 part.
    f.server.Reply(kSvc + c.method, Op("op-1", c.method == "CreateInstance" ? "i-9" : ""));
    auto r = f.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(f.Sent(c.method), c.sent) << c.args[1];
  }
}

TEST(Instance, GetLogAndWait) {
  Fixture f;
  Instance in;
  in.set_id("i-1");
  in.set_name("web");
  in.set_instance_type("c1.small");
  in.set_region("local");
  in.set_state(RESOURCE_STATE_STOPPED);
  in.set_private_ip("10.0.0.4");
  f.server.Reply(kSvc + "GetInstance", in);
  EXPECT_EQ(f.Run({"instance", "get", "i-1"}).out,
            "i-1  name=web type=c1.small region=local state=RESOURCE_STATE_STOPPED ip=10.0.0.4\n");
  // An empty log still produces one line break, so the output ends a line even when there is
  // nothing to show.
  f.server.Reply(kSvc + "GetSystemLog", GetSystemLogResponse());
  EXPECT_EQ(f.Run({"instance", "log", "i-1"}).out, "\n");

  // The stop answers with a pending operation and the poll with a finished one, so --wait ends at
  // the first poll result that says DONE. Both replies have to be registered before Run. The
  // output then has three lines: the pending operation, "waiting", and the final state with its
  // message.
  f.server.Reply(kSvc + "StopInstance", Op("op-7"));
  Operation done = Op("op-7");
  done.set_state(OPERATION_STATE_DONE);
  done.set_message("stopped");
  f.server.Reply("/orbelin.v1.OperationService/GetOperation", done);
  auto r = f.Run({"instance", "stop", "i-1", "--wait", "--app", "a1"});
  EXPECT_EQ(r.out,
            "operation op-7 (OPERATION_STATE_PENDING)\nwaiting\n"
            "operation op-7 OPERATION_STATE_DONE: stopped\n");
  EXPECT_EQ(f.server.Calls(kSvc + "StopInstance").back().Meta("x-orbelin-app"), "a1");
  // The poll follows the operation in the app the command acted in.
  EXPECT_EQ(
      f.server.Calls("/orbelin.v1.OperationService/GetOperation").back().Meta("x-orbelin-app"),
      "a1");
}

TEST(Instance, RefusalsBeforeAndAfterTheClient) {
  // Parser errors: nothing is asked of the factory.
  bool asked = false;
  // The lambda's body only throws, so its return type would be deduced as void; the explicit
  // cmd::ClientCall makes it fit ClientFunc. The flag records a request for a client even if the
  // exception were swallowed on the way.
  const cmd::ClientFunc refuse = [&]() -> cmd::ClientCall {
    asked = true;
    throw orbelin::Error("factory called");
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> parser = {
      {{"instance", "create"}, R"(required flag(s) "name" not set)"},
      {{"instance", "resize"}, "accepts 1 arg(s), received 0"},
      {{"instance", "resize", "i-1"}, R"(required flag(s) "type" not set)"},
      {{"instance", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"instance", "start"}, "accepts 1 arg(s), received 0"},
  };
  // A refusal appears on both streams, with a capital "Error:" on standard output and a lower-case
  // "error:" on error output.
  for (const auto& [args, msg] : parser) {
    auto r = support::RunCli(args, refuse);
    EXPECT_EQ(r.out, "Error: " + msg + "\n");
    EXPECT_EQ(r.err, "error: " + msg + "\n");
  }
  // Checked once after the loop, since the flag is never reset: a single row that reached the
  // factory would fail it.
  EXPECT_FALSE(asked);

  // A missing user-data file fails after the client was obtained and before any call.
  Fixture f;
  // Both commands share one fixture, so the check for no calls covers them together. For update it
  // means that the file is opened even before the instance is read. A bare "@" names the empty
  // path, hence the gap in "open :".
  auto r = f.Run({"instance", "create", "--name", "x", "--user-data", "@/nonexistent/init.yaml"});
  EXPECT_EQ(r.err, "error: open /nonexistent/init.yaml: no such file or directory\n");
  r = f.Run({"instance", "update", "i-1", "--user-data", "@"});
  EXPECT_EQ(r.err, "error: open : no such file or directory\n");
  EXPECT_TRUE(f.server.Calls().empty());

  // A call's error is printed exactly as it came.
  f.server.Fail(kSvc + "DeleteInstance", grpc::StatusCode::FAILED_PRECONDITION,
                "deletion protection is on");
  // Reuses the fixture, so it has to stay below the check that no call was made.
  r = f.Run({"instance", "delete", "i-1"});
  EXPECT_EQ(r.out,
            "Error: rpc error: code = FailedPrecondition desc = deletion protection is on\n");
}

// update is read-then-write: the instance as the server has it, with only the flags given on
// top (a rename keeps deletion protection; --protection off lifts it).
TEST(InstanceUpdate, ChangesOnlyWhatWasGiven) {
  // The record that update reads first, as a method and its reply. It carries a state and a tag on
  // purpose: neither appears in the requests expected from the rows that use it.
  const std::pair<std::string, std::string> protected_web = {
      "ComputeService/GetInstance",
      R"(id: "i-1" name: "p" user_data: "#cloud-config" deletion_protection: true state: RESOURCE_STATE_RUNNING tags { key: "env" value: "dev" })"};
  const std::string op = support::OpText("op-1");
  const std::string line = "operation op-1 (OPERATION_STATE_PENDING)\n";
  // In each row .read answers the first call and .sent is the write that follows. Proto3 text
  // omits default values, so --protection off and an empty --user-data show up as fields missing
  // from the request. In the tag row the split is at the first "=": note=a=b gives the value
  // "a=b", "empty=" gives an empty value, and the second env replaces prod with dev.
  support::RunCallTable({
      {.argv = {"instance", "update", "i-1", "--name", "p2"},
       .method = "ComputeService/UpdateInstance",
       .reply = op,
       .sent = R"(id: "i-1" name: "p2" user_data: "#cloud-config" deletion_protection: true)",
       .out = line,
       .read = protected_web},
      {.argv = {"instance", "update", "i-1", "--protection", "off"},
       .method = "ComputeService/UpdateInstance",
       .reply = op,
       .sent = R"(id: "i-1" name: "p" user_data: "#cloud-config")",
       .out = line,
       .read = protected_web},
      {.argv = {"instance", "update", "i-1", "--user-data", "", "--protection=on"},
       .method = "ComputeService/UpdateInstance",
       .reply = op,
       .sent = R"(id: "i-1" name: "p" deletion_protection: true)",
       .out = line,
       .read = {"ComputeService/GetInstance", R"(id: "i-1" name: "p" user_data: "x")"}},
      // Tags: key=value, later keys win.
      {.argv = {"instance", "update", "i-1", "--tag", "env=prod", "--tag", "note=a=b", "--tag",
                "empty=", "--tag", "env=dev", "--protection", "on", "--name", "n"},
       .method = "ComputeService/UpdateInstance",
       .reply = op,
       .sent =
           R"(id: "i-1" name: "n" tags { key: "empty" value: "" } tags { key: "env" value: "dev" } tags { key: "note" value: "a=b" } deletion_protection: true)",
       .out = line,
       .read = {"ComputeService/GetInstance", R"(id: "i-1")"}},
  });

  // A tag without a key or "=" is refused as create refuses it, before anything is called.
  for (const std::string tag : {"badformat", "=x"}) {
    support::ApiFixture api;
    // The well-formed env=prod comes first, so one good tag must not let a bad one through. "=x"
    // has the separator but an empty key.
    auto r = api.Run({"instance", "update", "i-1", "--tag", "env=prod", "--tag", tag});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: --tag \"" + tag + "\" is not key=value\n");
    EXPECT_FALSE(api.Called());
  }

  // --protection takes on or off and nothing else, before anything is called.
  for (const std::string value : {"ON", "yes", "maybe", ""}) {
    // The match is case-sensitive, so ON is refused. An empty value is refused too, unlike an
    // empty --user-data, which is a valid way to clear that field.
    support::ApiFixture api;
    auto r = api.Run({"instance", "update", "i-1", "--protection", value});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: invalid argument \"" + value +
                         "\" for \"--protection\" flag: must be on or off\n");
    EXPECT_FALSE(api.Called());
  }

  // A record that cannot be read is not written (i-9 is no instance's name either).
  support::ApiFixture missing;
  // The listing is given a reply so that a lookup by name can succeed as a call and still find no
  // match; the error shown must then be the one from GetInstance.
  missing.Fail("ComputeService/GetInstance", grpc::StatusCode::NOT_FOUND, "instance i-9 not found");
  missing.Reply("ComputeService/ListInstances", R"(instances { id: "i-1" name: "web" })");
  auto r = missing.Run({"instance", "update", "i-9", "--name", "x"});
  EXPECT_EQ(r.err, "error: rpc error: code = NotFound desc = instance i-9 not found\n");
  EXPECT_TRUE(missing.Requests("ComputeService/UpdateInstance").empty());
}

// One large member must not fail the whole list: answers far above gRPC's default 4 MiB arrive.
TEST(Instance, AListWithLargeMembersArrives) {
  support::ApiFixture api;
  // 4 << 20 is 4,194,304 bytes, so one member's user data alone fills the 4 MiB default and the
  // two together make an answer of more than 8 MiB.
  const std::string data(4 << 20, 'u');
  api.Reply("ComputeService/ListInstances",
            "instances { id: \"i-1\" name: \"a\" user_data: \"" + data +
                "\" } instances { id: \"i-2\" name: \"b\" user_data: \"" + data + "\" }");
  auto r = api.Run({"instance", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Looks for the second row, which shows that the answer was read to its end. The failure message
  // is cut to 200 characters to keep it readable.
  EXPECT_NE(r.out.find("i-2  b"), std::string::npos) << r.out.substr(0, 200);
}

}  // namespace
