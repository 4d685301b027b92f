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
#include "support/http_server.h"
#include "support/where.h"

namespace support {

class ApiFixture {
 public:
  // Calls carry "Bearer tok" and the configured app "app_conf", as after a sign-in.
  CliResult Run(const std::vector<std::string>& args);
  // The factory Run uses, for tests that build the tree themselves.
  cmd::ClientFunc Factory() const;

  // Queues an answer, parsed as text format into the method's output type; answers are used in
  // order, the last one repeats. A text that does not parse fails the test.
  // where: the test's line, named when the answer is never sent.
  void Reply(const std::string& method, const std::string& text = "",
             Where where = {__builtin_FILE(), __builtin_LINE()});
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message,
            Where where = {__builtin_FILE(), __builtin_LINE()});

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
// A failure names the table's line (where) and the row's command line.
void RunCallTable(const std::vector<CallCase>& cases, const std::string& prefix = "",
                  Where where = {__builtin_FILE(), __builtin_LINE()});

// REST clients of the server at base, as after a sign-in (token "tok"), whose follows poll
// every 10 ms, so a follow waits for the server, not the clock.
cmd::RESTFunc RESTFactory(const std::string& base);

// One row of a REST command table: the command line, the scripted answers ("METHOD /path" and
// the reply, in the order queued), the last request as sent ("METHOD /path?query") with its
// body, and the exact output and exit status.
struct RESTCase {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, Reply>> answers = {};
  std::string sent = "";
  std::string body = "";
  std::string out = "";
  int status = 0;
};

// Runs every case against a fresh REST server on loopback (token "tok", follows polled every
// 10 ms): the status, the output, the last request, and every answer used.
void RunRESTTable(const std::vector<RESTCase>& cases,
                  Where where = {__builtin_FILE(), __builtin_LINE()});

// "operation op-1 (OPERATION_STATE_PENDING)" style answers: an operation in text format.
std::string OpText(const std::string& id, const std::string& state = "OPERATION_STATE_PENDING",
                   const std::string& resource = "", const std::string& message = "");

}  // namespace support
