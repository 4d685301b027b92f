// The sandbox's CatalogAdminService, for operators only: catalog entries and provider rows
// with the catalog states (new entries are drafts; draft→active→deprecated|disabled), sync
// previews against a small simulated inventory of two providers, manual actions with their
// holder, provider inventory, pool policies and entitlements.
//
// Most procedures are the same few shapes over different records, so they are written once
// with protobuf reflection: a field of the request fills the field of the record with the
// same name and type.
#include <fmt/format.h>

#include <cctype>
#include <set>

#include "orbelin/v1/catalogadmin.grpc.pb.h"
#include "sandbox/world.h"
#include "sdk/fields.h"
#include "text/quote.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::TimeUtil;

constexpr const char* kStates[] = {"draft", "active", "deprecated", "disabled"};

std::string Text(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f != nullptr && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated()
             ? m.GetReflection()->GetString(m, f)
             : "";
}
void SetText(Message& m, const char* name, const std::string& v) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (f != nullptr && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated()) {
    m.GetReflection()->SetString(&m, f, v);
  }
}

// The values of an entry the service would refuse, named: sizes that are not positive (on an
// update, zero means "keep" and only negatives are refused), a country that is not two capital
// letters, a name too long or with control characters.
void CheckValues(const Message& req, bool creating) {
  const auto* d = req.GetDescriptor();
  const auto* refl = req.GetReflection();
  for (const char* size : {"vcpus", "memory_mb", "disk_gb", "provider_vcpus",
                           "provider_memory_mb", "provider_disk_gb"}) {
    const FieldDescriptor* f = d->FindFieldByName(size);
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) continue;
    const int32_t v = refl->GetInt32(req, f);
    const bool given = creating && std::string(size).rfind("provider_", 0) != 0;
    if (v < 0 || (given && v == 0)) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} must be a positive number, not {}", size, v));
    }
  }
  const std::string country = Text(req, "country");
  if (!country.empty() &&
      (country.size() != 2 || !std::isupper(static_cast<unsigned char>(country[0])) ||
       !std::isupper(static_cast<unsigned char>(country[1])))) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("country {} is not an ISO 3166-1 alpha-2 code (such as DE)",
                       text::Quote(country)));
  }
  CheckName(Text(req, "name"), "the name");
}

void CheckTransition(const std::string& from, const std::string& to) {
  if (to.empty() || to == from) return;
  if (std::find(std::begin(kStates), std::end(kStates), to) == std::end(kStates)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("state {} is not one of draft, active, deprecated, disabled", to));
  }
  const bool ok = (from == "draft" && to == "active") ||
                  (from == "active" && (to == "deprecated" || to == "disabled"));
  if (!ok) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("state {} cannot become {}; the allowed moves are draft→active and "
                       "active→deprecated or active→disabled",
                       from.empty() ? "(none)" : from, to));
  }
}

struct Native {
  const char* provider;
  const char* what;
  const char* native_id;
  const char* name;
  int vcpus, memory_mb, disk_gb;
  double price;
};
constexpr Native kInventory[] = {
    {"sandbox-a", "region", "a-fra", "Frankfurt", 0, 0, 0, 0},
    {"sandbox-a", "region", "a-par", "Paris", 0, 0, 0, 0},
    {"sandbox-a", "region", "a-lon", "London", 0, 0, 0, 0},
    {"sandbox-b", "region", "b-ams", "Amsterdam", 0, 0, 0, 0},
    {"sandbox-b", "region", "b-nyc", "New York", 0, 0, 0, 0},
    {"sandbox-a", "instance_type", "a-1c1g", "a1 small", 1, 1024, 20, 0.006},
    {"sandbox-a", "instance_type", "a-2c4g", "a1 medium", 2, 4096, 40, 0.024},
    {"sandbox-a", "instance_type", "a-4c16g", "a1 large", 4, 16384, 80, 0.1},
    {"sandbox-b", "instance_type", "b.s1", "small", 1, 1024, 25, 0.007},
    {"sandbox-b", "instance_type", "b.m2", "medium", 2, 4096, 50, 0.026},
    {"sandbox-a", "machine_image", "ami-deb12", "debian-12", 0, 0, 0, 0},
    {"sandbox-a", "machine_image", "ami-alp320", "alpine-3.20", 0, 0, 0, 0},
    {"sandbox-b", "machine_image", "img-b-deb12", "debian-12-b", 0, 0, 0, 0},
};
// What a simulated provider reports: its regions, instance types or images.
std::vector<Native> Inventory(const std::string& provider, const std::string& what) {
  std::vector<Native> out;
  for (const Native& n : kInventory) {
    if (provider == n.provider && what == n.what) out.push_back(n);
  }
  return out;
}

class CatalogAdminImpl final : public CatalogAdminService::Service {
 public:
  explicit CatalogAdminImpl(World& w) : w_(w) {}

#define ORBELIN_CRUD(Noun, Record, kind, label, prefix, ListReq, ListResp, list_field)            \
  grpc::Status Create##Noun(grpc::ServerContext* ctx, const Create##Noun##Request* req,           \
                            Record* resp) override {                                              \
    return Create(ctx, "Create" #Noun, kind, label, prefix, *req, resp);                          \
  }                                                                                               \
  grpc::Status Update##Noun(grpc::ServerContext* ctx, const Update##Noun##Request* req,           \
                            Record* resp) override {                                              \
    return Update(ctx, "Update" #Noun, kind, label, *req, resp);                                  \
  }                                                                                               \
  grpc::Status Delete##Noun(grpc::ServerContext* ctx, const Delete##Noun##Request* req,           \
                            Delete##Noun##Response*) override {                                   \
    return Delete(ctx, "Delete" #Noun, kind, label, req->id());                                   \
  }                                                                                               \
  grpc::Status List##ListReq(grpc::ServerContext* ctx, const List##ListReq##Request* req,         \
                             List##ListResp##Response* resp) override {                           \
    return List(ctx, "List" #ListReq, kind, *req, resp->mutable_##list_field());                  \
  }

  ORBELIN_CRUD(Region, AdminRegion, "admin_region", "region", "", RegionsAdmin, RegionsAdmin, regions)
  ORBELIN_CRUD(ProviderRegion, ProviderRegion, "provider_region", "provider region", "preg-",
               ProviderRegions, ProviderRegions, provider_regions)
  ORBELIN_CRUD(InstanceType, AdminInstanceType, "admin_instance_type", "instance type", "",
               InstanceTypesAdmin, InstanceTypesAdmin, instance_types)
  ORBELIN_CRUD(ProviderInstanceType, ProviderInstanceType, "provider_instance_type",
               "provider instance type", "pit-", ProviderInstanceTypes, ProviderInstanceTypes,
               provider_instance_types)
  ORBELIN_CRUD(Family, OrbelinFamily, "family", "family", "", Families, Families, families)
  ORBELIN_CRUD(MachineImage, OrbelinMachineImage, "machine_image", "machine image", "",
               MachineImagesAdmin, MachineImagesAdmin, machine_images)
  ORBELIN_CRUD(ProviderMachineImage, ProviderMachineImage, "provider_machine_image",
               "provider machine image", "pmi-", ProviderMachineImages, ProviderMachineImages,
               provider_machine_images)
#undef ORBELIN_CRUD

  grpc::Status SetInstanceTypeProviders(grpc::ServerContext* ctx,
                                        const SetInstanceTypeProvidersRequest* req,
                                        AdminInstanceType* resp) override {
    return Op(ctx, "SetInstanceTypeProviders", [&](const Caller&) {
      AdminInstanceType t = Get<AdminInstanceType>("admin_instance_type", "instance type", req->id());
      *t.mutable_providers() = req->providers();
      Put("admin_instance_type", t);
      *resp = t;
    });
  }

#define ORBELIN_SYNC(Noun, what, RowKind)                                                        \
  grpc::Status SyncProvider##Noun(grpc::ServerContext* ctx,                                      \
                                  const SyncProvider##Noun##Request* req,                        \
                                  SyncProvider##Noun##Response* resp) override {                  \
    return Op(ctx, "SyncProvider" #Noun, [&](const Caller&) {                                    \
      for (const SyncDiffRow& row : Diff<RowKind>(what, req->provider())) {                      \
        *resp->add_rows() = row;                                                                 \
        if (req->apply()) ApplyRow<RowKind>(what, req->provider(), row);                         \
      }                                                                                          \
      resp->set_applied(req->apply());                                                           \
    });                                                                                          \
  }
  ORBELIN_SYNC(Regions, "region", ProviderRegion)
  ORBELIN_SYNC(InstanceTypes, "instance_type", ProviderInstanceType)
  ORBELIN_SYNC(MachineImages, "machine_image", ProviderMachineImage)
#undef ORBELIN_SYNC

#define ORBELIN_APPLY(Noun, what, RowKind)                                                       \
  grpc::Status ApplyProvider##Noun##Sync(grpc::ServerContext* ctx,                               \
                                         const ApplyProvider##Noun##SyncRequest* req,            \
                                         ApplyProvider##Noun##SyncResponse* resp) override {      \
    return Op(ctx, "ApplyProvider" #Noun "Sync", [&](const Caller&) {                            \
      const std::set<std::string> chosen(req->row_ids().begin(), req->row_ids().end());          \
      std::set<std::string> seen;                                                                \
      for (const SyncDiffRow& row : Diff<RowKind>(what, req->provider())) {                      \
        if (!chosen.count(row.row_id())) continue;                                               \
        seen.insert(row.row_id());                                                               \
        ApplyRow<RowKind>(what, req->provider(), row);                                           \
        *resp->add_applied() = row;                                                              \
      }                                                                                          \
      for (const std::string& id : chosen) {                                                     \
        if (!seen.count(id)) {                                                                   \
          Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("sync row {} not found", id));         \
        }                                                                                        \
      }                                                                                          \
    });                                                                                          \
  }
  ORBELIN_APPLY(InstanceType, "instance_type", ProviderInstanceType)
  ORBELIN_APPLY(Region, "region", ProviderRegion)
  ORBELIN_APPLY(MachineImage, "machine_image", ProviderMachineImage)
#undef ORBELIN_APPLY

  grpc::Status ListManualActions(grpc::ServerContext* ctx, const ListManualActionsRequest* req,
                                 ListManualActionsResponse* resp) override {
    return List(ctx, "ListManualActions", "manual_action", *req, resp->mutable_actions());
  }
  grpc::Status GetManualAction(grpc::ServerContext* ctx, const GetManualActionRequest* req,
                               ManualAction* resp) override {
    return Op(ctx, "GetManualAction", [&](const Caller&) {
      *resp = Get<ManualAction>("manual_action", "manual action", req->id());
    });
  }
  // Claiming records the holder, so nobody else works on it at the same time.
  grpc::Status ClaimManualAction(grpc::ServerContext* ctx, const ClaimManualActionRequest* req,
                                 ManualAction* resp) override {
    return Op(ctx, "ClaimManualAction", [&](const Caller& c) {
      ManualAction a = Open(req->id());
      if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("manual action {} is claimed by {}", a.id(), a.claimed_by()));
      }
      a.set_status("claimed");
      a.set_claimed_by(Who(c));
      *a.mutable_claimed_at() = TimeUtil::GetCurrentTime();
      if (!req->notes().empty()) a.set_notes(req->notes());
      Put("manual_action", a);
      *resp = a;
    });
  }
  grpc::Status ResolveManualAction(grpc::ServerContext* ctx, const ResolveManualActionRequest* req,
                                   ManualAction* resp) override {
    return Op(ctx, "ResolveManualAction", [&](const Caller& c) {
      ManualAction a = Held(c, req->id());
      a.set_status("resolved");
      a.set_resolved_by(Who(c));
      *a.mutable_resolved_at() = TimeUtil::GetCurrentTime();
      if (!req->notes().empty()) a.set_notes(req->notes());
      for (const auto& [k, v] : req->params()) (*a.mutable_params())[k] = v;
      if (!req->provider_id().empty()) (*a.mutable_params())["provider_id"] = req->provider_id();
      Put("manual_action", a);
      *resp = a;
    });
  }
  grpc::Status CancelManualAction(grpc::ServerContext* ctx, const CancelManualActionRequest* req,
                                  ManualAction* resp) override {
    return Op(ctx, "CancelManualAction", [&](const Caller& c) {
      ManualAction a = Held(c, req->id());
      a.set_status("cancelled");
      a.set_resolved_by(Who(c));
      *a.mutable_resolved_at() = TimeUtil::GetCurrentTime();
      if (!req->notes().empty()) a.set_notes(req->notes());
      Put("manual_action", a);
      *resp = a;
    });
  }

  grpc::Status ListProviderInventory(grpc::ServerContext* ctx,
                                     const ListProviderInventoryRequest* req,
                                     ListProviderInventoryResponse* resp) override {
    return List(ctx, "ListProviderInventory", "inventory", *req, resp->mutable_items());
  }
  grpc::Status RecordProviderPurchase(grpc::ServerContext* ctx,
                                      const RecordProviderPurchaseRequest* req,
                                      ProviderInventoryItem* resp) override {
    return Op(ctx, "RecordProviderPurchase", [&](const Caller&) {
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      Require(req->native_id(), "native_id");
      ProviderInventoryItem item;
      orbelinsdk::CopyCommonFields(*req, item);
      *resp = NewItem(item, "purchased");
    });
  }
  grpc::Status RetireInventoryItem(grpc::ServerContext* ctx, const RetireInventoryItemRequest* req,
                                   ProviderInventoryItem* resp) override {
    return Op(ctx, "RetireInventoryItem", [&](const Caller&) {
      ProviderInventoryItem item = Get<ProviderInventoryItem>("inventory", "inventory item", req->id());
      if (!item.claimed_by().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("inventory item {} is in use by {}", item.id(), item.claimed_by()));
      }
      item.set_state("retired");
      if (!req->notes().empty()) item.set_notes(req->notes());
      *item.mutable_updated_at() = TimeUtil::GetCurrentTime();
      Put("inventory", item);
      *resp = item;
    });
  }
  grpc::Status ListProviderInventoryCandidates(grpc::ServerContext* ctx,
                                               const ListProviderInventoryCandidatesRequest* req,
                                               ListProviderInventoryCandidatesResponse* resp) override {
    return Op(ctx, "ListProviderInventoryCandidates", [&](const Caller&) {
      CheckProvider(req->provider());
      for (const auto& c : Candidates(req->provider())) *resp->add_candidates() = c;
    });
  }
  grpc::Status ImportProviderInventory(grpc::ServerContext* ctx,
                                       const ImportProviderInventoryRequest* req,
                                       ImportProviderInventoryResponse* resp) override {
    return Op(ctx, "ImportProviderInventory", [&](const Caller&) {
      CheckProvider(req->provider());
      const auto candidates = Candidates(req->provider());
      for (const std::string& id : req->native_ids()) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const ProviderInventoryCandidate& c) { return c.native_id() == id; });
        if (it == candidates.end()) {
          Refuse(grpc::StatusCode::NOT_FOUND,
                 fmt::format("{} has no host {}", req->provider(), id));
        }
        ProviderInventoryItem item;
        item.set_provider(req->provider());
        item.set_kind("dedicated-host");
        item.set_native_id(id);
        item.set_spec(it->spec());
        item.set_region(it->region());
        *item.mutable_discovered_at() = TimeUtil::GetCurrentTime();
        *resp->add_items() = NewItem(item, "imported");
      }
    });
  }

  grpc::Status ListProviderPoolPolicies(grpc::ServerContext* ctx,
                                        const ListProviderPoolPoliciesRequest* req,
                                        ListProviderPoolPoliciesResponse* resp) override {
    return Op(ctx, "ListProviderPoolPolicies", [&](const Caller&) {
      for (const Row& r : w_.store->List("pool_policy")) {
        ProviderPoolPolicy p;
        if (!p.ParseFromString(r.data) || (!req->provider().empty() && p.provider() != req->provider())) continue;
        p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
        *resp->add_policies() = p;
      }
    });
  }
  grpc::Status SetProviderPoolPolicy(grpc::ServerContext* ctx,
                                     const SetProviderPoolPolicyRequest* req,
                                     ProviderPoolPolicy* resp) override {
    return Op(ctx, "SetProviderPoolPolicy", [&](const Caller&) {
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      if (req->min_available() < 0 || (req->max_available() != 0 && req->max_available() < req->min_available())) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "min_available must be between 0 and max_available");
      }
      ProviderPoolPolicy p;
      orbelinsdk::CopyCommonFields(*req, p);
      p.set_id(fmt::format("{}/{}/{}/{}", req->provider(), req->kind(), req->spec(), req->region()));
      p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
      Put("pool_policy", p);
      *resp = p;
    });
  }
  grpc::Status ListProviderEntitlements(grpc::ServerContext* ctx,
                                        const ListProviderEntitlementsRequest* req,
                                        ListProviderEntitlementsResponse* resp) override {
    return Op(ctx, "ListProviderEntitlements", [&](const Caller&) {
      for (const Row& r : w_.store->List("entitlement")) {
        ProviderEntitlement e;
        if (!e.ParseFromString(r.data) || (!req->provider().empty() && e.provider() != req->provider())) continue;
        e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
        *resp->add_entitlements() = e;
      }
    });
  }
  grpc::Status SetProviderEntitlement(grpc::ServerContext* ctx,
                                      const SetProviderEntitlementRequest* req,
                                      ProviderEntitlement* resp) override {
    return Op(ctx, "SetProviderEntitlement", [&](const Caller&) {
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      if (req->purchased() < 0) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "purchased must not be negative");
      ProviderEntitlement e;
      orbelinsdk::CopyCommonFields(*req, e);
      e.set_id(fmt::format("{}/{}/{}", req->provider(), req->kind(), req->region()));
      e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
      Put("entitlement", e);
      *resp = e;
    });
  }

 private:
  template <typename F>
  grpc::Status Op(grpc::ServerContext* ctx, const char* method, F fn) {
    return w_.Handle(ctx, method, [&](const Caller& c) {
      World::RequireOperator(c);
      fn(c);
    });
  }

  template <typename R>
  R Get(const char* kind, const char* label, const std::string& id) {
    auto row = w_.store->Get(kind, id);
    R r;
    if (!row || !r.ParseFromString(row->data)) {
      Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("{} {} not found", label, id));
    }
    return r;
  }
  void Put(const char* kind, const Message& m) {
    w_.store->Put(kind, "", Text(m, "id"), m.SerializeAsString());
  }

  // New entries are drafts made by an operator; an id the request names must be free.
  template <typename Q, typename R>
  grpc::Status Create(grpc::ServerContext* ctx, const char* method, const char* kind,
                      const char* label, const char* prefix, const Q& req, R* resp) {
    return Op(ctx, method, [&](const Caller&) {
      CheckValues(req, true);
      R r;
      orbelinsdk::CopyCommonFields(req, r);
      const std::string provider = Text(r, "provider");
      if (r.GetDescriptor()->FindFieldByName("provider") != nullptr) CheckProvider(provider);
      if (*prefix != '\0') {
        Require(Text(r, "native_id"), "native_id");
        SetText(r, "id", w_.store->NextID(prefix));
      } else {
        Require(Text(r, "id"), "id");
        if (w_.store->Get(kind, Text(r, "id"))) {
          Refuse(grpc::StatusCode::ALREADY_EXISTS, fmt::format("{} {} already exists", label, Text(r, "id")));
        }
      }
      if (Text(r, "name").empty()) SetText(r, "name", Text(r, "id"));
      SetText(r, "state", "draft");
      SetText(r, "source", "manual");
      Put(kind, r);
      *resp = r;
    });
  }

  template <typename Q, typename R>
  grpc::Status Update(grpc::ServerContext* ctx, const char* method, const char* kind,
                      const char* label, const Q& req, R* resp) {
    return Op(ctx, method, [&](const Caller&) {
      R r = Get<R>(kind, label, Text(req, "id"));
      CheckValues(req, false);
      CheckTransition(Text(r, "state"), Text(req, "state"));
      // An update copies only what it names, never the identity fields.
      orbelinsdk::CopyCommonFields(req, r, {true, {"id", "provider", "native_id"}});
      Put(kind, r);
      *resp = r;
    });
  }

  grpc::Status Delete(grpc::ServerContext* ctx, const char* method, const char* kind,
                      const char* label, const std::string& id) {
    return Op(ctx, method, [&](const Caller&) {
      if (!w_.store->Get(kind, id)) {
        Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("{} {} not found", label, id));
      }
      w_.store->Delete(kind, id);
    });
  }

  // Rows whose provider, state, kind and status match the request's when it names them.
  template <typename Q, typename Repeated>
  grpc::Status List(grpc::ServerContext* ctx, const char* method, const char* kind, const Q& req,
                    Repeated* out) {
    return Op(ctx, method, [&](const Caller&) {
      for (const Row& r : w_.store->List(kind)) {
        auto* item = out->Add();
        item->ParseFromString(r.data);
        for (const char* filter : {"provider", "state", "kind", "status"}) {
          const std::string want = Text(req, filter);
          if (!want.empty() && Text(*item, filter) != want) {
            out->RemoveLast();
            break;
          }
        }
      }
    });
  }

  // The simulated provider's rows against the stored provider rows: add what is new, update
  // what was renamed, remove synced rows the provider no longer reports.
  template <typename RowKind>
  std::vector<SyncDiffRow> Diff(const char* what, const std::string& provider) {
    CheckProvider(provider);
    const std::string kind = std::string("provider_") + what;
    std::map<std::string, RowKind> stored;
    for (const Row& r : w_.store->List(kind)) {
      RowKind row;
      if (row.ParseFromString(r.data) && row.provider() == provider) stored[row.native_id()] = row;
    }
    std::vector<SyncDiffRow> rows;
    std::set<std::string> reported;
    for (const Native& n : Inventory(provider, what)) {
      reported.insert(n.native_id);
      SyncDiffRow d;
      d.set_native_id(n.native_id);
      d.set_name(n.name);
      d.set_vcpus(n.vcpus);
      d.set_memory_mb(n.memory_mb);
      d.set_disk_gb(n.disk_gb);
      d.set_hourly_price(n.price);
      d.set_row_id(provider + "/" + n.native_id);
      auto it = stored.find(n.native_id);
      d.set_instance_name(n.name);
      if (it == stored.end()) {
        d.set_action("add");
      } else if (it->second.provider_name() != n.name) {
        d.set_action("update");
        d.set_matched_instance_type_id(it->second.id());
        d.set_property_name("provider_name");
        d.set_property_value(n.name);
        d.set_property_old_value(it->second.provider_name());
      } else {
        continue;
      }
      d.set_modification(d.action());
      rows.push_back(d);
    }
    for (const auto& [native, row] : stored) {
      if (reported.count(native) || row.source() != "sync") continue;
      SyncDiffRow d;
      d.set_action("remove");
      d.set_modification("remove");
      d.set_native_id(native);
      d.set_name(row.name());
      d.set_instance_name(row.name());
      d.set_row_id(provider + "/" + native);
      d.set_detail("the provider no longer reports it");
      rows.push_back(d);
    }
    return rows;
  }

  template <typename RowKind>
  void ApplyRow(const char* what, const std::string& provider, const SyncDiffRow& d) {
    const std::string kind = std::string("provider_") + what;
    RowKind row;
    for (const Row& r : w_.store->List(kind)) {
      RowKind existing;
      if (existing.ParseFromString(r.data) && existing.provider() == provider &&
          existing.native_id() == d.native_id()) {
        row = existing;
      }
    }
    if (d.action() == "remove") {
      w_.store->Delete(kind, row.id());
      return;
    }
    if (row.id().empty()) {
      row.set_id(w_.store->NextID(std::string(what) == "region" ? "preg-"
                                  : std::string(what) == "instance_type" ? "pit-"
                                                                          : "pmi-"));
      row.set_provider(provider);
      row.set_native_id(d.native_id());
      row.set_name(d.name());
      row.set_state("draft");
      row.set_source("sync");
    }
    row.set_provider_name(d.name());
    Put(kind.c_str(), row);
  }

  std::string Who(const Caller& c) { return c.email.empty() ? c.subject : c.email; }

  ManualAction Open(const std::string& id) {
    ManualAction a = Get<ManualAction>("manual_action", "manual action", id);
    if (a.status() == "resolved" || a.status() == "cancelled") {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("manual action {} is already {}", a.id(), a.status()));
    }
    return a;
  }
  // Resolving or cancelling needs the action unclaimed or claimed by the caller.
  ManualAction Held(const Caller& c, const std::string& id) {
    ManualAction a = Open(id);
    if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("manual action {} is claimed by {}; only the holder may finish it", a.id(),
                         a.claimed_by()));
    }
    return a;
  }

  ProviderInventoryItem NewItem(ProviderInventoryItem item, const std::string& how) {
    item.set_id(w_.store->NextID("inv-"));
    item.set_state("available");
    if (item.notes().empty()) item.set_notes(how);
    *item.mutable_created_at() = TimeUtil::GetCurrentTime();
    *item.mutable_updated_at() = item.created_at();
    Put("inventory", item);
    return item;
  }

  int32_t CountItems(const std::string& provider, const std::string& kind,
                     const std::string& region, bool available_only) {
    int32_t n = 0;
    for (const Row& r : w_.store->List("inventory")) {
      ProviderInventoryItem item;
      if (!item.ParseFromString(r.data) || item.provider() != provider || item.kind() != kind ||
          (!region.empty() && item.region() != region) || item.state() == "retired") {
        continue;
      }
      if (available_only && !item.claimed_by().empty()) continue;
      if (!available_only && item.claimed_by().empty()) continue;
      ++n;
    }
    return n;
  }

  static std::vector<ProviderInventoryCandidate> Candidates(const std::string& provider) {
    std::vector<ProviderInventoryCandidate> out;
    for (int i = 1; i <= 3; ++i) {
      ProviderInventoryCandidate c;
      c.set_native_id(fmt::format("{}-host-{}", provider, i));
      c.set_name(fmt::format("host {}", i));
      c.set_hostname(fmt::format("h{}.{}.sandbox.localhost", i, provider));
      c.set_product("sandbox metal");
      c.set_spec(i == 3 ? "16c64g" : "8c32g");
      c.set_site(provider == "sandbox-a" ? "a-fra-1" : "b-ams-1");
      c.set_region(provider == "sandbox-a" ? "a-fra" : "b-ams");
      c.set_address(fmt::format("198.51.100.{}", (provider == "sandbox-a" ? 10 : 20) + i));
      c.set_power_state("on");
      c.set_vcpus(i == 3 ? 16 : 8);
      c.set_memory_mb(i == 3 ? 65536 : 32768);
      out.push_back(c);
    }
    return out;
  }

  World& w_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewCatalogAdminService(World& w) {
  return std::make_unique<CatalogAdminImpl>(w);
}

// A manual action waiting for an operator: the simulated providers have no API to order a
// dedicated host.
void SeedManualActions(World& w) {
  ManualAction a;
  a.set_id(w.store->NextID("ma-"));
  a.set_provider("sandbox-b");
  a.set_resource_type("dedicated-host");
  a.set_resource_id("sandbox-b-host-4");
  a.set_action("order");
  a.set_reason("sandbox-b has no API to order dedicated hosts");
  a.set_instructions("Order one 8c32g host in b-ams from the provider's console, then resolve "
                     "this action with its id.");
  a.set_status("queued");
  *a.mutable_created_at() = TimeUtil::GetCurrentTime();
  w.store->Put("manual_action", "", a.id(), a.SerializeAsString());
}

}  // namespace sandbox
