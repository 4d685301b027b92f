/*
 * Drives commands against loopback servers with canned answers and checks what they sent and
 * printed. Procedure names are looked up in the generated protobuf descriptors, which give the
 * message types for parsing answers from text and decoding recorded requests, so no procedure
 * needs code of its own. The table runners give each row a fresh server, queue its answers before
 * running the command, then compare the results and verify that the answers were used. An unknown
 * name or unparsable answer is recorded as a test failure, and the helper returns early.
 */
#include "support/api_fixture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

#include "rest/client.h"

namespace support {
namespace {

// "StorageService/ListVolumes" becomes the service orbelin.v1.StorageService and its method
// ListVolumes. Returns null once the failure is recorded, so callers only need to stop.
const google::protobuf::MethodDescriptor* Find(const std::string& method) {
  const size_t slash = method.find('/');
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "orbelin.v1." + method.substr(0, slash));
  // The npos test has to come before the lookup: slash + 1 would wrap to 0 and search for the
  // whole string as a method.
  const auto* m = service == nullptr || slash == std::string::npos
                      ? nullptr
                      : service->FindMethodByName(method.substr(slash + 1));
  if (m == nullptr) ADD_FAILURE() << "no such procedure in the contract: " << method;
  return m;
}

// The factory owns the prototype, but the message New() makes belongs to the caller.
std::unique_ptr<google::protobuf::Message> New(const google::protobuf::Descriptor* type) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

std::string Path(const std::string& method) { return "/orbelin.v1." + method; }

}  // namespace

CliResult ApiFixture::Run(const std::vector<std::string>& args) { return RunCli(args, Factory()); }

cmd::ClientFunc ApiFixture::Factory() const {
  return DialFactory(server.Address(), "tok", "app_conf");
}

void ApiFixture::Reply(const std::string& method, const std::string& text, Where where) {
  const auto* m = Find(method);
  if (m == nullptr) return;
  auto msg = New(m->output_type());
  // Empty text parses to a message with nothing set, which is how a bare Reply(method) works.
  if (!google::protobuf::TextFormat::ParseFromString(text, msg.get())) {
    ADD_FAILURE() << "canned answer for " << method << " does not parse: " << text;
    return;
  }
  server.Reply(Path(method), *msg, where);
}

void ApiFixture::Fail(const std::string& method, grpc::StatusCode code, const std::string& message,
                      Where where) {
  // The lookup only checks the name; a misspelt one would queue a failure on a path that no call
  // reaches.
  if (Find(method) != nullptr) server.Fail(Path(method), code, message, where);
}

std::vector<std::string> ApiFixture::Requests(const std::string& method) const {
  std::vector<std::string> out;
  const auto* m = Find(method);
  if (m == nullptr) return out;
  for (const auto& call : server.Calls(Path(method))) {
    auto msg = New(m->input_type());
    msg->ParseFromString(call.request);
    // Fields that are not set are not printed, so an empty request reads as "".
    out.push_back(msg->ShortDebugString());
  }
  return out;
}

std::string ApiFixture::Sent(const std::string& method) const {
  const auto all = Requests(method);
  // Several requests fail as well as none, so a command that repeats a call is noticed.
  if (all.size() != 1) {
    ADD_FAILURE() << method << " received " << all.size() << " requests, expected 1";
    return "<none>";
  }
  return all[0];
}

void RunCallTable(const std::vector<CallCase>& cases, const std::string& prefix, Where where) {
  for (const CallCase& c : cases) {
    testing::ScopedTrace trace(where.file, where.line, testing::PrintToString(c.argv));
    ApiFixture api;
    // where is passed on because the default argument would name this line instead of the table's.
    api.Reply(prefix + c.method, c.reply, where);
    if (!c.read.first.empty()) api.Reply(prefix + c.read.first, c.read.second, where);
    auto r = api.Run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(api.Sent(prefix + c.method), c.sent);
    EXPECT_EQ(r.out, c.out);
    api.Verify();
  }
}

cmd::RESTFunc RESTFactory(const std::string& base) {
  // base is copied, since the returned function outlives the argument.
  return [base] {
    auto client = rest::Client::New(base, [](const net::Context&) { return std::string("tok"); });
    client->PollInterval = std::chrono::milliseconds(10);
    return client;
  };
}

void RunRESTTable(const std::vector<RESTCase>& cases, Where where) {
  for (const RESTCase& c : cases) {
    testing::ScopedTrace trace(where.file, where.line, testing::PrintToString(c.argv));
    FakeHttpServer server;
    for (const auto& [line, reply] : c.answers) {
      // Splits at the first space: the method before it, the path after it.
      const size_t space = line.find(' ');
      server.Script(line.substr(0, space), line.substr(space + 1), reply, where);
    }
    const CliResult r = RunCli(c.argv, nullptr, RESTFactory(server.Base()));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto requests = server.Requests();
    // An empty sent means that the command must fail or finish without any request. Otherwise only
    // the last request is compared, and back() needs the list to be non-empty.
    if (c.sent.empty()) {
      EXPECT_TRUE(requests.empty()) << requests.size() << " requests sent";
    } else if (requests.empty()) {
      ADD_FAILURE() << "nothing was sent; expected " << c.sent;
    } else {
      EXPECT_EQ(requests.back().method + " " + requests.back().target, c.sent);
      EXPECT_EQ(requests.back().body, c.body);
    }
    server.Verify();
    server.AllowUnused();  // verified once, here
  }
}

// Empty resource and message are left out. The texts go in unescaped, so a quote or backslash in
// them would break the parse.
std::string OpText(const std::string& id, const std::string& state, const std::string& resource,
                   const std::string& message) {
  std::string t = "id: \"" + id + "\" state: " + state;
  if (!resource.empty()) t += " resource_id: \"" + resource + "\"";
  if (!message.empty()) t += " message: \"" + message + "\"";
  return t;
}

}  // namespace support
