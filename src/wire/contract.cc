/*
 * Lists the contract's procedures by walking the protobuf descriptors linked into the program, and
 * derives the client's retry config from that list. Procedures() collects and sorts the methods,
 * ReadOnly() picks those named as reads, and RetryServiceConfigJSON() writes the picked ones as
 * gRPC's service config. Separately, one constant table serves status codes in both directions,
 * from code to text and from text to code. No mutable state is shared, so calls may come in any
 * order.
 */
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

namespace {

// Each status code's names: Go's (what the CLI prints) and the contract's constant (what the
// sandbox's --fail takes).
struct CodeNames {
  grpc::StatusCode code;
  const char* go;
  const char* constant;
};
// Neither spelling can be derived from the other ("Canceled" but "CANCELLED"), so each row carries
// both. A code without a row would print as a number and could not be looked up by name.
constexpr CodeNames kCodes[] = {
    {grpc::StatusCode::OK, "OK", "OK"},
    {grpc::StatusCode::CANCELLED, "Canceled", "CANCELLED"},
    {grpc::StatusCode::UNKNOWN, "Unknown", "UNKNOWN"},
    {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NotFound", "NOT_FOUND"},
    {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists", "ALREADY_EXISTS"},
    {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied", "PERMISSION_DENIED"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition", "FAILED_PRECONDITION"},
    {grpc::StatusCode::ABORTED, "Aborted", "ABORTED"},
    {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange", "OUT_OF_RANGE"},
    {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented", "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "Internal", "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "Unavailable", "UNAVAILABLE"},
    {grpc::StatusCode::DATA_LOSS, "DataLoss", "DATA_LOSS"},
    {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated", "UNAUTHENTICATED"},
};

}  // namespace

std::string CodeName(grpc::StatusCode code) {
  for (const CodeNames& c : kCodes) {
    if (c.code == code) return c.go;
  }
  // Reached for a value outside the table, so the number still shows: 17 gives "Code(17)".
  return fmt::format("Code({})", static_cast<int>(code));
}

std::optional<grpc::StatusCode> CodeNamed(std::string_view constant) {
  for (const CodeNames& c : kCodes) {
    // Compares the whole text, case included: "UNAVAILABLE" matches, "Unavailable" does not.
    if (c.code != grpc::StatusCode::OK && constant == c.constant) return c.code;
  }
  return std::nullopt;
}

// Expects the bare method name: a full name begins with its package and would never count as a
// read.
bool ReadOnly(std::string_view name) { return name.starts_with("Get") || name.starts_with("List"); }

std::string RetryServiceConfigJSON() {
  std::string names;
  for (const auto* m : Procedures()) {
    if (!ReadOnly(m->name())) continue;
    names += fmt::format("{}{{\"service\":\"{}\",\"method\":\"{}\"}}", names.empty() ? "" : ",",
                         m->service()->full_name(), m->name());
  }
  // Doubled braces are fmt's escape for a literal brace. The five attempts include the first call,
  // so up to four retries follow, with nominal waits of 0.2, 0.4, 0.8 and 1.6 s, all below the 2 s
  // cap.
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
  // Sorting makes the result, and so the JSON built from it, independent of the order of the file
  // list above. The descriptors belong to protobuf's generated pool; the caller must not free
  // them.
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->full_name() < b->full_name(); });
  return out;
}

}  // namespace wire
