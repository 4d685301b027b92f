// The ceiling bench/ceiling.sh holds the sandbox against: ComputeService answering the load
// client's three calls with fixed messages (a first page of 20 instances, one instance, one
// operation), with no storage and no identity check, on the sandbox's own kind of server.
//   trivial_compute ADDRESS   (serves until killed)
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "orbelin/v1/compute.grpc.pb.h"

namespace {

using namespace orbelin::v1;

class Fixed final : public ComputeService::Service {
 public:
  Fixed() {
    for (int i = 0; i < 20; ++i) {
      Instance* in = page_.add_instances();
      in->set_id("i-" + std::to_string(i + 1));
      in->set_name("fill-" + std::to_string(i));
      in->set_instance_type("c1.small");
      in->set_region("local");
      in->set_state(RESOURCE_STATE_RUNNING);
    }
    page_.mutable_meta()->set_total(20);
    one_ = page_.instances(0);
    op_.set_id("op-1");
    op_.set_resource_id("i-1");
    op_.set_state(OPERATION_STATE_PENDING);
  }
  grpc::Status ListInstances(grpc::ServerContext*, const ListInstancesRequest*,
                             ListInstancesResponse* out) override {
    *out = page_;
    return grpc::Status::OK;
  }
  grpc::Status GetInstance(grpc::ServerContext*, const GetInstanceRequest*,
                           Instance* out) override {
    *out = one_;
    return grpc::Status::OK;
  }
  grpc::Status CreateInstance(grpc::ServerContext*, const CreateInstanceRequest*,
                              Operation* out) override {
    *out = op_;
    return grpc::Status::OK;
  }

 private:
  ListInstancesResponse page_;
  Instance one_;
  Operation op_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trivial_compute ADDRESS\n");
    return 2;
  }
  Fixed service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  server->Wait();
  return 0;
}
