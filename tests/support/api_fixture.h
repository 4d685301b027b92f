// ApiFixture: the loopback gRPC server with a client factory pointing at it, canned answers in
// protobuf text format, and the requests decoded by each procedure's own input type, for any
// procedure of the contract. Methods are named "Service/Method": "StorageService/ListVolumes".
//
//   support::ApiFixture api;
//   api.Reply("StorageService/ListVolumes", R"(volumes { id: "v-1" })");
//   auto r = api.Run({"volume", "list"});
//   EXPECT_EQ(api.Sent("StorageService/ListVolumes"), "");
//   api.Verify();   // every canned answer used, no call without one
#pragma once

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/grpc_server.h"

namespace support {

class ApiFixture {
 public:
  // Calls carry "Bearer tok" and the configured app "app_conf", as after a sign-in.
  CliResult Run(const std::vector<std::string>& args);
  // The factory Run uses, for tests that build the tree themselves.
  cmd::ClientFunc Factory() const;

  // Queues an answer, parsed as text format into the method's output type; answers are used in
  // order, the last one repeats. A text that does not parse fails the test.
  void Reply(const std::string& method, const std::string& text = "");
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message);

  // Every request the method received, decoded and printed as short text format, in order.
  std::vector<std::string> Requests(const std::string& method) const;
  // The one request the method received ("<none>" and a failure when it got none or several).
  std::string Sent(const std::string& method) const;
  // Whether any call at all reached the server.
  bool Called() const { return !server.Calls().empty(); }

  // Fails the test for an unused canned answer or a call that found none.
  void Verify() const { server.Verify(); }

  FakeGrpcServer server;
};

// One row of a command table: the command line, the one procedure it calls ("Service/Method",
// after the table's prefix), that procedure's canned answer, the request it must receive (short
// text format) and the exact output; an update also names the read it makes first.
struct CallCase {
  std::vector<std::string> argv;
  std::string method;
  std::string reply;
  std::string sent;
  std::string out;
  // A read the command makes first (read-then-write updates): the procedure and its answer.
  std::pair<std::string, std::string> read = {};
};

// Runs every case against a fresh ApiFixture: exit 0, the request, the output, Verify().
void RunCallTable(const std::vector<CallCase>& cases, const std::string& prefix = "");

// "operation op-1 (OPERATION_STATE_PENDING)" style answers: an operation in text format.
std::string OpText(const std::string& id, const std::string& state = "OPERATION_STATE_PENDING",
                   const std::string& resource = "", const std::string& message = "");

}  // namespace support
