// Checks of the API contract as compiled: names that the server matches calls by, and the JSON
// names of the gateway. Typos in the .proto files show up here.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelinsdk/client.h"
#include "support/grpc_server.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Walks the descriptors compiled into the test binary, then sends real calls through the SDK's
// stubs. The first test looks up each path listed here with File, compares field JSON names with
// what LowerCamel derives, and checks each method's path and HTTP rule while counting what it
// visits. The totals at its end pin the size of the contract, so adding or removing a method means
// changing them too. The second test needs its replies scripted before the calls, and reads the
// recorded calls afterwards. The paths must be spelled as the descriptor pool knows them, because
// a lookup is by exact name.
const std::vector<std::string> kFiles = {
    "orbelin/v1/common.proto",       "orbelin/v1/operations.proto", "orbelin/v1/compute.proto",
    "orbelin/v1/storage.proto",      "orbelin/v1/network.proto",    "orbelin/v1/catalog.proto",
    "orbelin/v1/image.proto",        "orbelin/v1/iam.proto",        "orbelin/v1/paas.proto",
    "orbelin/v1/catalogadmin.proto", "orbelin/v1/migration.proto"};

// Drops each underscore and capitalises the character after it, so created_at gives createdAt. A
// digit after an underscore is unchanged by toupper: disk_2 gives disk2. The cast to unsigned char
// is needed because toupper is undefined for negative char values.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

const FileDescriptor* File(const std::string& name) {
  // No stub uses the PaaS messages; touching one links its file into the pool.
  (void)orbelin::v1::PaasApp::descriptor();
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

TEST(Contract, NamesJSONAndBindings) {
  size_t services = 0, methods = 0, fields = 0;
  for (const std::string& name : kFiles) {
    const FileDescriptor* file = File(name);
    // An ASSERT, since a null descriptor would be dereferenced on the next line; it ends the whole
    // test at the first file that is not linked in.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "orbelin.v1") << name;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << name;
    // Only top-level messages are visited; fields of messages nested inside them are neither
    // checked nor counted.
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* msg = file->message_type(i);
      for (int j = 0; j < msg->field_count(); ++j) {
        const auto* f = msg->field(j);
        EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
        ++fields;
      }
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* svc = file->service(i);
      ++services;
      for (int j = 0; j < svc->method_count(); ++j) {
        const auto* m = svc->method(j);
        ++methods;
        EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
        // With the service name common to both sides, this comes down to the package prefix, which
        // is part of the path a call is sent to.
        EXPECT_EQ("/" + svc->full_name() + "/" + m->name(),
                  "/orbelin.v1." + svc->name() + "/" + m->name());
        // Every procedure carries its HTTP binding: a verb with a /v1/ path.
        ASSERT_TRUE(m->options().HasExtension(google::api::http)) << m->full_name();
        const auto& rule = m->options().GetExtension(google::api::http);
        // The verbs share a oneof, so at most one getter is non-empty and the sum is that verb's
        // path, whichever it is. A rule with none of these five verbs gives an empty path and
        // fails the prefix check below.
        const std::string path =
            rule.get() + rule.post() + rule.put() + rule.patch() + rule.delete_();
        EXPECT_EQ(path.rfind("/v1/", 0), 0u) << m->full_name() << " binds " << path;
        // An empty body means the request has none, and * means the whole message. Anything else
        // must be a field directly on the input type, spelled as in the .proto file and not by its
        // JSON name.
        EXPECT_TRUE(rule.body().empty() || rule.body() == "*" ||
                    m->input_type()->FindFieldByName(rule.body()) != nullptr)
            << m->full_name() << " body " << rule.body();
      }
    }
  }
  EXPECT_EQ(services, 10u);
  // Ten addends, as many as the services expected above, 132 methods in all. Keeping them apart
  // lets a change to one service touch one number.
  EXPECT_EQ(methods, 2u + 12 + 19 + 19 + 4 + 5 + 10 + 5 + 49 + 7);
  // Guards against the JSON name check passing merely because no field was visited.
  EXPECT_GT(fields, 0u);
}

TEST(Contract, EveryStubReachesTheLoopbackServer) {
  // One call per stub: the fake serves any method by its full name and records it.
  support::FakeGrpcServer server;
  auto c = orbelinsdk::Client::Dial(server.Address(), {orbelinsdk::WithApp("a1")});
  // The app header travels on this context, so building it once from the client covers all the
  // calls below.
  const auto ctx = c->Context(net::Context::Background());
  using namespace orbelin::v1;
  server.Reply("/orbelin.v1.ComputeService/ListInstances", ListInstancesResponse());
  server.Reply("/orbelin.v1.StorageService/ListVolumes", ListVolumesResponse());
  server.Reply("/orbelin.v1.OperationService/ListOperations", ListOperationsResponse());
  server.Reply("/orbelin.v1.CatalogService/ListRegions", ListRegionsResponse());
  server.Reply("/orbelin.v1.CatalogAdminService/ListFamilies", ListFamiliesResponse());
  server.Reply("/orbelin.v1.ImageService/ListImages", ImagesListResponse());
  server.Reply("/orbelin.v1.NetworkService/ListSshKeys", ListSshKeysResponse());
  server.Reply("/orbelin.v1.MigrationService/ListMigrations", ListMigrationsResponse());
  server.Reply("/orbelin.v1.IamService/ListApps", ListAppsResponse());
  orbelinsdk::Call(ctx, *c, &ComputeService::Stub::ListInstances, ListInstancesRequest());
  orbelinsdk::Call(ctx, *c, &StorageService::Stub::ListVolumes, ListVolumesRequest());
  orbelinsdk::Call(ctx, *c, &OperationService::Stub::ListOperations, ListOperationsRequest());
  orbelinsdk::Call(ctx, *c, &CatalogService::Stub::ListRegions, ListRegionsRequest());
  orbelinsdk::Call(ctx, *c, &CatalogAdminService::Stub::ListFamilies, ListFamiliesRequest());
  orbelinsdk::Call(ctx, *c, &ImageService::Stub::ListImages, ImagesListRequest());
  orbelinsdk::Call(ctx, *c, &NetworkService::Stub::ListSshKeys, ListSshKeysRequest());
  orbelinsdk::Call(ctx, *c, &MigrationService::Stub::ListMigrations, ListMigrationsRequest());
  orbelinsdk::Call(ctx, *c, &IamService::Stub::ListApps, ListAppsRequest());
  const auto calls = server.Calls();
  // Checked before the loop, which would pass without comparing anything if no call had been
  // recorded. An exact count also fails if a call is sent twice.
  ASSERT_EQ(calls.size(), 9u);
  for (const auto& call : calls) EXPECT_EQ(call.Meta("x-orbelin-app"), "a1") << call.method;
}

}  // namespace
