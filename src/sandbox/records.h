// The records the sandbox keeps, each described once: the kind the store files it under, the
// word a refusal names it by, and the prefix of the ids the sandbox gives it. Operations name
// the kind of what they change, and the store finds the message type back from it.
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
#include "sandbox/world.h"

namespace sandbox {

// What every service's handlers derive from: the generated service of the contract's service
// Contract (ComputeService) and the world they serve.
template <typename Contract>
class Handlers : public Contract::Service {
 public:
  explicit Handlers(World& w) : w_(w) {}

 protected:
  // World::Handle for procedure method of this service, named "StorageService/ListVolumes" as
  // the log and the fault flags name it.
  template <typename F>
  grpc::Status Handle(grpc::ServerContext* ctx, const char* method, F fn) {
    static const std::string service = [] {
      const std::string full = Contract::service_full_name();
      return full.substr(full.rfind('.') + 1);
    }();
    return w_.Handle(ctx, service + "/" + method, fn);
  }

  World& w_;
};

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
inline constexpr const char* kEffectRows = "effect";  // what an operation does when it ends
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

// The images an app sees: the base images every app shares and its own machine images; only
// those of one type unless it is IMAGE_TYPE_UNSPECIFIED.
std::vector<orbelin::v1::Image> VisibleImages(World& w, const Caller& c,
                                              orbelin::v1::ImageType type);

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

// A record of the caller's app, or NotFound "<label> <id> not found".
template <typename M>
M Load(World& w, const Caller& c, const std::string& id) {
  const RecordKind& k = RecordOf<M>();
  auto row = w.store->Get(k.kind, id);
  M m;
  if (!row || row->app != c.app || !m.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, std::string(k.label) + " " + id + " not found");
  }
  return m;
}
// A record that belongs to no app (the operators' catalog), or NotFound.
template <typename M>
M LoadShared(World& w, const std::string& id) {
  const RecordKind& k = RecordOf<M>();
  auto row = w.store->Get(k.kind, id);
  M m;
  if (!row || !m.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, std::string(k.label) + " " + id + " not found");
  }
  return m;
}
// Keeps a record under its app (records of no app: SaveShared).
template <typename M>
void Save(World& w, const M& m) {
  w.store->Put(RecordOf<M>().kind, m.app(), m.id(), m.SerializeAsString());
}
template <typename M>
void SaveShared(World& w, const M& m) {
  w.store->Put(RecordOf<M>().kind, "", m.id(), m.SerializeAsString());
}
// The order of a list: as the records were made, or newest first (operations: "what just
// happened"). A page token names the last row shown, so pages stay in place while new records
// arrive.
enum class Order { Oldest, Newest };
// One page of the records of the caller's app, in list order, added to a repeated field of
// that record; meta gets the whole list's total and, when more follow, the next page's token.
template <typename Repeated>
void ListInto(World& w, const Caller& c, const orbelin::v1::PageRequest& page, Repeated* out,
              orbelin::v1::ListMeta* meta, Order order = Order::Oldest) {
  using M = typename Repeated::value_type;
  const std::string kind = RecordOf<M>().kind;
  const World::PageStart start = w.OpenPage(kind, c.app, page);
  // One row more than the page holds says whether another page follows.
  const std::vector<Row> rows =
      w.store->ListAfter(kind, c.app, start.after, start.size + 1, order == Order::Newest);
  for (size_t i = 0; i < rows.size() && static_cast<int>(i) < start.size; ++i) {
    out->Add()->ParseFromString(rows[i].data);
  }
  if (static_cast<int>(rows.size()) > start.size) {
    meta->set_next_page_token(w.PageToken(kind, c.app, rows[start.size - 1].seq));
  }
  meta->set_total(static_cast<int32_t>(w.store->Count(kind, c.app)));
}
// Every record of a type in the store, of any app, parsed; rows that do not parse are skipped.
template <typename M>
std::vector<M> All(World& w) {
  std::vector<M> out;
  for (const Row& r : w.store->List(RecordOf<M>().kind)) {
    M m;
    if (m.ParseFromString(r.data)) out.push_back(std::move(m));
  }
  return out;
}
// Every record of a type in the caller's app.
template <typename M>
std::vector<M> AllOf(World& w, const Caller& c) {
  std::vector<M> out;
  for (const Row& r : w.store->List(RecordOf<M>().kind, c.app)) {
    M m;
    if (m.ParseFromString(r.data)) out.push_back(std::move(m));
  }
  return out;
}
// A fresh id for a new record.
template <typename M>
std::string NewID(World& w) {
  static_assert(*RecordOf<M>().prefix != '\0', "the caller names ids of this record");
  return w.store->NextID(RecordOf<M>().prefix);
}
// A new record's id, app, tenant and time stamps.
template <typename M>
void Stamp(World& w, const Caller& c, M& m) {
  m.set_id(NewID<M>(w));
  m.set_app(c.app);
  m.set_org(c.tenant);
  *m.mutable_created_at() = Now();
  *m.mutable_updated_at() = m.created_at();
}
// An operation on a record: its kind and id name what the operation changes.
template <typename M>
orbelin::v1::Operation StartOperation(World& w, const Caller& c, const std::string& action,
                                      const M& record, orbelin::v1::ResourceState final_state,
                                      const std::string& final_status = "") {
  return w.StartOperation(c, action, RecordOf<M>().kind, record.id(), final_state, final_status);
}

}  // namespace sandbox
