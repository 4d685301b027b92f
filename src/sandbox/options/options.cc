/*
 * Checks the settings of injected faults and stores a value only once it is in range, so a refused
 * one leaves the old setting standing.
 */
#include "sandbox/options/options.h"

#include <fmt/format.h>

#include "base/error.h"
#include "wire/contract.h"

namespace sandbox {

std::optional<grpc::StatusCode> StatusCodeNamed(const std::string& name) {
  return wire::CodeNamed(name);
}

void SetFailRate(Faults& faults, double rate, const std::string& given) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(rate >= 0 && rate <= 1))
    throw orbelin::Error("--fail-rate " + given + ": a share between 0 and 1");
  faults.fail_rate = rate;
}

void SetLatency(Faults& faults, std::chrono::milliseconds latency, const std::string& given) {
  if (latency.count() < 0 || latency > kMaxLatency) {
    throw orbelin::Error(
        fmt::format("--latency {}: a delay from 0 to {}s", given,
                    std::chrono::duration_cast<std::chrono::seconds>(kMaxLatency).count()));
  }
  faults.latency = latency;
}

}  // namespace sandbox
