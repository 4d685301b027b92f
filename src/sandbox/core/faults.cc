/*
 * Decides for each call whether it is delayed, failed or let through. ForCall and ForPath take a
 * copy of the faults, sleep the latency, then look for a failure named for the method or path
 * before drawing one at random. A Set made meanwhile touches only later calls.
 */
#include "sandbox/core/faults.h"

#include <random>
#include <thread>

namespace sandbox {

namespace {

// Whether this call is one of the share --fail-rate asks to fail.
bool Unlucky(double rate) {
  // A rate of 0 takes no lock. The draw lies in [0, 1), so a rate of 1 always fails.
  if (rate <= 0) return false;
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0, 1)(random) < rate;
}

}  // namespace

Faults FaultSwitch::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

void FaultSwitch::Set(Faults faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = std::move(faults);
}

std::optional<grpc::Status> FaultSwitch::ForCall(const std::string& method) {
  // Working on a copy keeps mu_ free during the sleep.
  const Faults f = Current();
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  if (auto it = f.fail.find(method); it != f.fail.end()) {
    return grpc::Status(*StatusCodeNamed(it->second),
                        "injected fault: " + it->first + "=" + it->second);
  }
  if (Unlucky(f.fail_rate)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected fault: --fail-rate");
  }
  return std::nullopt;
}

std::optional<int> FaultSwitch::ForPath(const std::string& path,
                                        bool (*spared)(const std::string&)) {
  const Faults f = Current();
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  if (auto it = f.fail.find(path); it != f.fail.end()) return std::stoi(it->second);
  if (f.fail_rate > 0 && !(spared && spared(path)) && Unlucky(f.fail_rate)) return 503;
  return std::nullopt;
}

}  // namespace sandbox
