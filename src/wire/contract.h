// The contract as both sides see it: its procedures, and the names of gRPC's status codes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

namespace wire {

// Every procedure of the contract, "orbelin.v1.Service/Method", sorted.
std::vector<const google::protobuf::MethodDescriptor*> Procedures();

// Go's name of a status code: "Unavailable", "DeadlineExceeded", "NotFound", "Code(17)".
std::string CodeName(grpc::StatusCode code);

}  // namespace wire
