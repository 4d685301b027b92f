#include "wire/contract.h"

#include <fmt/format.h>

#include <algorithm>

#include "orbelin/v1/catalog.pb.h"
#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/image.pb.h"
#include "orbelin/v1/migration.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/operations.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelin/v1/storage.pb.h"

namespace wire {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

bool ReadOnly(std::string_view name) { return name.starts_with("Get") || name.starts_with("List"); }

std::string RetryServiceConfigJSON() {
  std::string names;
  for (const auto* m : Procedures()) {
    if (!ReadOnly(m->name())) continue;
    names += fmt::format("{}{{\"service\":\"{}\",\"method\":\"{}\"}}", names.empty() ? "" : ",",
                         m->service()->full_name(), m->name());
  }
  return fmt::format(
      "{{\"methodConfig\":[{{\"name\":[{}],\"retryPolicy\":{{\"maxAttempts\":5,"
      "\"initialBackoff\":\"0.2s\",\"maxBackoff\":\"2s\",\"backoffMultiplier\":2,"
      "\"retryableStatusCodes\":[\"UNAVAILABLE\"]}}}}]}}",
      names);
}

std::vector<const google::protobuf::MethodDescriptor*> Procedures() {
  // One message of each file of the contract: naming it links the file's descriptor in.
  const google::protobuf::FileDescriptor* files[] = {
      orbelin::v1::ListInstanceTypesRequest::descriptor()->file(),
      orbelin::v1::ListProviderInventoryRequest::descriptor()->file(),
      orbelin::v1::GetInstanceRequest::descriptor()->file(),
      orbelin::v1::ListAppsRequest::descriptor()->file(),
      orbelin::v1::GetImageRequest::descriptor()->file(),
      orbelin::v1::GetMigrationRequest::descriptor()->file(),
      orbelin::v1::GetFirewallRequest::descriptor()->file(),
      orbelin::v1::GetOperationRequest::descriptor()->file(),
      orbelin::v1::ListPaasKindsRequest::descriptor()->file(),
      orbelin::v1::GetVolumeRequest::descriptor()->file(),
  };
  std::vector<const google::protobuf::MethodDescriptor*> out;
  for (const auto* file : files) {
    for (int i = 0; i < file->service_count(); ++i) {
      for (int j = 0; j < file->service(i)->method_count(); ++j) {
        out.push_back(file->service(i)->method(j));
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->full_name() < b->full_name(); });
  return out;
}

}  // namespace wire
