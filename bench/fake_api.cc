// A loopback API for the whole-process benchmarks: answers ListInstances with N instances.
// Prints its address, then serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "orbelin/v1/compute.pb.h"
#include "support/grpc_server.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
  support::FakeGrpcServer server;
  orbelin::v1::ListInstancesResponse resp;
  for (int i = 0; i < n; ++i) {
    auto* in = resp.add_instances();
    in->set_id("i-" + std::to_string(100000 + i));
    in->set_name("instance-" + std::to_string(i));
    in->set_instance_type(i % 3 ? "c1.small" : "m2.xlarge");
    in->set_region(i % 2 ? "eu-west" : "local");
    in->set_state(orbelin::v1::RESOURCE_STATE_RUNNING);
  }
  server.Reply("/orbelin.v1.ComputeService/ListInstances", resp);
  std::cout << server.Address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
