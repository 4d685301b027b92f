// The contract as both sides see it: its procedures, and the names of gRPC's status codes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// Every procedure of the contract, "orbelin.v1.Service/Method", sorted.
std::vector<const google::protobuf::MethodDescriptor*> Procedures();

// Whether a procedure only reads (Get..., List...): what is retried, and what a lost answer
// leaves in no doubt.
bool ReadOnly(std::string_view name);

// The channel's service config: the reads retried on Unavailable (five attempts, 0.2 s to 2 s
// apart). Built from the contract's descriptors, which costs about 2 ms at start-up, so the
// client takes it as a literal written at build time (tools/contract_tables.cc) and this builds it
// for that tool and for the test that holds the two alike.
std::string RetryServiceConfigJSON();

// Go's name of a status code: "Unavailable", "DeadlineExceeded", "NotFound", "Code(17)".
std::string CodeName(grpc::StatusCode code);
// A failure's code by the contract's constant ("UNAVAILABLE", "NOT_FOUND"); none for another
// text (OK included: it is no failure).
std::optional<grpc::StatusCode> CodeNamed(std::string_view constant);

}  // namespace wire
