// The floor for `orbelin instance list`: one plaintext gRPC call and the same table.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>

#include "orbelin/v1/compute.grpc.pb.h"
#include "text/tabwriter.h"

// Makes one blocking call, then writes a header and one tab-separated row per instance; a failed
// call exits with 1 before printing anything.
int main() {
  // The local default applies only when the variable is unset; an empty value is passed on.
  const char* target = std::getenv("ORBELIN_GRPC");
  auto stub = orbelin::v1::ComputeService::NewStub(
      grpc::CreateChannel(target ? target : "127.0.0.1:9090", grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-orbelin-app", "app_default");
  orbelin::v1::ListInstancesResponse resp;
  if (!stub->ListInstances(&ctx, orbelin::v1::ListInstancesRequest(), &resp).ok()) return 1;
  text::TabWriter w(std::cout);
  w << "ID\tNAME\tTYPE\tREGION\tSTATE\n";
  for (const auto& in : resp.instances()) {
    w << in.id() << "\t" << in.name() << "\t" << in.instance_type() << "\t" << in.region() << "\t"
      << orbelin::v1::ResourceState_Name(in.state()) << "\n";
  }
  // Comes after the last row because aligning a column needs its widest cell.
  w.Flush();
  return 0;
}
