// The records the sandbox keeps, each described once: the kind the store files it under, the
// word a refusal names it by, and the prefix of the ids the sandbox gives it, and the kinds of
// the rows kept as JSON. Nothing here reads the world, which reads these.
#pragma once

#include <google/protobuf/util/time_util.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/image.pb.h"
#include "orbelin/v1/migration.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/operations.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelin/v1/storage.pb.h"

namespace sandbox {

struct RecordKind {
  const char* kind = nullptr;   // the store's kind; also an operation's resource type
  const char* label = nullptr;  // "<label> <id> not found"
  const char* prefix = "";      // of ids the sandbox makes; empty when the caller names them
};

// Only the messages below are kept; any other has no kind.
template <typename M>
inline constexpr RecordKind kRecord{};

// clang-format off
template <> inline constexpr RecordKind kRecord<orbelin::v1::Instance>{"instance", "instance", "i-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Operation>{"operation", "operation", "op-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Volume>{"volume", "volume", "vol-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Snapshot>{"snapshot", "snapshot", "snap-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::BackupPolicy>{"backup_policy", "backup policy", "bp-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::SshKey>{"ssh_key", "ssh key", "key-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Firewall>{"firewall", "firewall", "fw-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::FloatingIp>{"floating_ip", "floating IP", "fip-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Image>{"image", "image", "img-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::PaasApp>{"service", "service", "svc-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::App>{"app", "app", "app_"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::Migration>{"migration", "migration", "mig-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ManualAction>{"manual_action", "manual action", "ma-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderInventoryItem>{"inventory", "inventory item", "inv-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderPoolPolicy>{"pool_policy", "pool policy"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderEntitlement>{"entitlement", "entitlement"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::AdminRegion>{"admin_region", "region"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderRegion>{"provider_region", "provider region", "preg-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::AdminInstanceType>{"admin_instance_type", "instance type"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderInstanceType>{"provider_instance_type", "provider instance type", "pit-"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::OrbelinFamily>{"family", "family"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::OrbelinMachineImage>{"machine_image", "machine image"};
template <> inline constexpr RecordKind kRecord<orbelin::v1::ProviderMachineImage>{"provider_machine_image", "provider machine image", "pmi-"};
// clang-format on

// Rows the store keeps as JSON, not as a message of the contract: their kinds, named once.
// A note (Store::Note): what an operation does when it ends.
inline constexpr const char* kEffectNotes = "effect";
inline constexpr const char* kTenantRows = "tenant";
inline constexpr const char* kUserRows = "user";
inline constexpr const char* kWorkloadRows = "workload";  // a service's spec
inline constexpr const char* kRefreshRows = "refresh";    // refresh tokens, by hash
inline constexpr const char* kRevokedRows = "revoked";
inline constexpr const char* kRevokedFamilyRows = "revoked_family";
inline constexpr const char* kPrincipalRows = "principal";
inline constexpr const char* kCodeRows = "code";  // authorization codes, by hash
inline constexpr const char* kFirewallAttachmentRows = "firewall_attachment";
// Deployments, and the ids of those still under way (so that moving them on does not read every
// deployment ever made on each request).
inline constexpr const char* kDeploymentRows = "deployment";
inline constexpr const char* kDeploymentUnderWayRows = "deployment_under_way";

// Every kept message type, for finding one by its kind.
using Records = std::tuple<
    orbelin::v1::Instance, orbelin::v1::Operation, orbelin::v1::Volume, orbelin::v1::Snapshot,
    orbelin::v1::BackupPolicy, orbelin::v1::SshKey, orbelin::v1::Firewall, orbelin::v1::FloatingIp,
    orbelin::v1::Image, orbelin::v1::PaasApp, orbelin::v1::App, orbelin::v1::Migration,
    orbelin::v1::ManualAction, orbelin::v1::ProviderInventoryItem, orbelin::v1::ProviderPoolPolicy,
    orbelin::v1::ProviderEntitlement, orbelin::v1::AdminRegion, orbelin::v1::ProviderRegion,
    orbelin::v1::AdminInstanceType, orbelin::v1::ProviderInstanceType, orbelin::v1::OrbelinFamily,
    orbelin::v1::OrbelinMachineImage, orbelin::v1::ProviderMachineImage>;

// The record kept under kind, parsed; null for a kind that is not a message or data that does
// not parse.
std::unique_ptr<google::protobuf::Message> ParseResource(const std::string& kind,
                                                         const std::string& data);

template <typename M, typename... Kept>
constexpr bool OneOf(const std::tuple<Kept...>*) {
  return (std::is_same_v<M, Kept> || ...);
}

// A kept message's kind. One that is not in Records would be kept but never found back by its
// kind, and an operation on it would end without changing its state.
template <typename M>
constexpr const RecordKind& RecordOf() {
  static_assert(kRecord<M>.kind != nullptr, "the sandbox does not keep this message");
  static_assert(OneOf<M>(static_cast<const Records*>(nullptr)), "a kept message is in Records");
  return kRecord<M>;
}

}  // namespace sandbox
