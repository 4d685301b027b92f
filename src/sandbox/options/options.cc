/*
 * Turns the text of fault flags into checked values: status names are looked up in a fixed table,
 * and the setters test the range before they write. A refused value throws and leaves the Faults
 * unchanged. The given argument is the text as typed, used only in the message.
 */
#include "sandbox/options/options.h"

#include <fmt/format.h>

#include "base/error.h"

namespace sandbox {

// The match is exact and case-sensitive, so unavailable finds nothing. OK is not in the table, so
// a fault cannot name it.
std::optional<grpc::StatusCode> StatusCodeNamed(const std::string& name) {
  static const std::map<std::string, grpc::StatusCode> kCodes = {
      {"CANCELLED", grpc::StatusCode::CANCELLED},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
  };
  const auto it = kCodes.find(name);
  if (it == kCodes.end()) return std::nullopt;
  return it->second;
}

void SetFailRate(Faults& faults, double rate, const std::string& given) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(rate >= 0 && rate <= 1))
    throw orbelin::Error("--fail-rate " + given + ": a share between 0 and 1");
  faults.fail_rate = rate;
}

void SetLatency(Faults& faults, std::chrono::milliseconds latency, const std::string& given) {
  // Both ends are allowed: 60000 ms passes and 60001 ms throws, with the limit shown as 60s.
  if (latency.count() < 0 || latency > kMaxLatency) {
    throw orbelin::Error(
        fmt::format("--latency {}: a delay from 0 to {}s", given,
                    std::chrono::duration_cast<std::chrono::seconds>(kMaxLatency).count()));
  }
  faults.latency = latency;
}

}  // namespace sandbox
