// The faults a sandbox injects: what `serve` was asked for (--latency, --fail, --fail-rate),
// which the console changes while it serves.
#pragma once

#include <grpcpp/support/status.h>

#include <mutex>
#include <optional>
#include <string>

#include "sandbox/options/options.h"

namespace sandbox {

class FaultSwitch {
 public:
  explicit FaultSwitch(Faults faults) : faults_(std::move(faults)) {}

  Faults Current();
  void Set(Faults faults);
  // Waits the latency, then the failure this call of method ("StorageService/ListVolumes")
  // gets, if any.
  std::optional<grpc::Status> ForCall(const std::string& method);
  // The same for a REST path, as an HTTP status. spared: whether --fail-rate spares the path
  // (the route table says; asked only when a rate is set, so a request pays no pattern match
  // otherwise). None: it applies everywhere.
  std::optional<int> ForPath(const std::string& path, bool (*spared)(const std::string&) = nullptr);

 private:
  std::mutex mu_;
  Faults faults_;
};

}  // namespace sandbox
