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
#include "sandbox/records.h"
#include "sdk/fields.h"
#include "text/quote.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::TimeUtil;

// CheckTransition accepts only these words as a target state. Its error text repeats the list by
// hand and its allowed moves are spelled out separately, so a new state means changing all three
// places.
constexpr const char* kStates[] = {"draft", "active", "deprecated", "disabled"};

// Reads a string field by name through reflection. A missing field, a repeated one or one of
// another type gives an empty string, so shared code can ask a message for "country" or "state"
// without knowing whether it has one. Callers cannot tell an absent field from an empty one this
// way.
std::string Text(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f != nullptr && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated()
             ? m.GetReflection()->GetString(m, f)
             : "";
}

// The values of an entry the service would refuse, named: sizes that are not positive (on an
// update, zero means "keep" and only negatives are refused), a country that is not two capital
// letters, a name too long or with control characters.
void CheckValues(const Message& req, bool creating) {
  const auto* d = req.GetDescriptor();
  const auto* refl = req.GetReflection();
  // The sizes are looked up by name, so one loop serves each request type, and a message without a
  // given size skips it.
  for (const char* size : {"vcpus", "memory_mb", "disk_gb", "provider_vcpus", "provider_memory_mb",
                           "provider_disk_gb"}) {
    const FieldDescriptor* f = d->FindFieldByName(size);
    // GetInt32 aborts the process when the field has another C++ type, so the type is tested
    // before the read.
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) continue;
    const int32_t v = refl->GetInt32(req, f);
    // True only on a create and for a name that does not start with "provider_". Creating with
    // vcpus 0 is refused, while provider_vcpus 0 passes, as does vcpus 0 on an update. A value of
    // -1 is refused in each case.
    const bool given = creating && std::string(size).rfind("provider_", 0) != 0;
    if (v < 0 || (given && v == 0)) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} must be a positive number, not {}", size, v));
    }
  }
  const std::string country = Text(req, "country");
  // Only the shape is tested: "DE" passes, "de" and "DEU" do not, and an empty country counts as
  // not given. The casts matter because isupper is undefined for negative char values, which bytes
  // of non-ASCII text can be.
  if (!country.empty() &&
      (country.size() != 2 || !std::isupper(static_cast<unsigned char>(country[0])) ||
       !std::isupper(static_cast<unsigned char>(country[1])))) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("country {} is not an ISO 3166-1 alpha-2 code (such as DE)",
                       text::Quote(country)));
  }
  CheckName(Text(req, "name"), "the name");
}

// Judges a state change before anything is written. An empty target means the request leaves the
// state alone, and repeating the current state is accepted as no change, so an update can send
// back the state it read.
void CheckTransition(const std::string& from, const std::string& to) {
  if (to.empty() || to == from) return;
  // An unknown word is refused as a bad argument before the move itself is judged, so a caller can
  // tell a misspelt state from a move that is not allowed from the current one.
  if (std::find(std::begin(kStates), std::end(kStates), to) == std::end(kStates)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("state {} is not one of draft, active, deprecated, disabled", to));
  }
  // Moves go one way. active→disabled passes, draft→disabled does not because the entry must be
  // active first, and nothing leaves deprecated or disabled.
  const bool ok = (from == "draft" && to == "active") ||
                  (from == "active" && (to == "deprecated" || to == "disabled"));
  if (!ok) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("state {} cannot become {}; the allowed moves are draft→active and "
                       "active→deprecated or active→disabled",
                       from.empty() ? "(none)" : from, to));
  }
}

// One row of the simulated inventory. The text fields are plain pointers to literals, which lets
// the whole table be constexpr.
struct Native {
  const char* provider;
  // The kind of row, compared with what What() derives from a record's kind, so the spelling here
  // has to equal that kind without its "provider_" prefix.
  const char* what;
  // Diff matches stored rows by this id within one provider, so it must be unique there and should
  // not change once rows have been synced.
  const char* native_id;
  const char* name;
  // Zero for regions and images, which have no size; the same goes for the price.
  int vcpus, memory_mb, disk_gb;
  double price;
};
// Editing this table is how a change at the provider is simulated. For rows already synced, a new
// name here shows up in Diff as an update and a deleted line as a removal.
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
  // Keeps the order of the table. A provider or kind with no rows gives an empty list and not an
  // error; Diff rejects unknown providers itself before calling.
  std::vector<Native> out;
  for (const Native& n : kInventory) {
    if (provider == n.provider && what == n.what) out.push_back(n);
  }
  return out;
}

// The public methods are thin: they pick the record type and hand over to the private templates,
// or run their own body in Op. Each path goes through Op, which is where the operator check sits,
// so a new procedure must do the same. Records live in the store of w_; the handlers work on
// loaded messages and have to save them for a change to last.
class CatalogAdminImpl final : public Handlers<CatalogAdminService> {
 public:
  using Handlers::Handlers;

  grpc::Status CreateRegion(grpc::ServerContext* ctx, const CreateRegionRequest* req,
                            AdminRegion* resp) override {
    // __func__ has to be taken here, in the handler: inside the shared template it would name the
    // template instead of the procedure. The record type is deduced from resp.
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateRegion(grpc::ServerContext* ctx, const UpdateRegionRequest* req,
                            AdminRegion* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteRegion(grpc::ServerContext* ctx, const DeleteRegionRequest* req,
                            DeleteRegionResponse*) override {
    // The response carries no record, so the type to delete is named explicitly.
    return Delete<AdminRegion>(ctx, __func__, req->id());
  }
  grpc::Status ListRegionsAdmin(grpc::ServerContext* ctx, const ListRegionsAdminRequest* req,
                                ListRegionsAdminResponse* resp) override {
    // The element type of the repeated field tells List which records to read.
    return List(ctx, __func__, *req, resp->mutable_regions());
  }

  grpc::Status CreateProviderRegion(grpc::ServerContext* ctx,
                                    const CreateProviderRegionRequest* req,
                                    ProviderRegion* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateProviderRegion(grpc::ServerContext* ctx,
                                    const UpdateProviderRegionRequest* req,
                                    ProviderRegion* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteProviderRegion(grpc::ServerContext* ctx,
                                    const DeleteProviderRegionRequest* req,
                                    DeleteProviderRegionResponse*) override {
    return Delete<ProviderRegion>(ctx, __func__, req->id());
  }
  grpc::Status ListProviderRegions(grpc::ServerContext* ctx, const ListProviderRegionsRequest* req,
                                   ListProviderRegionsResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_provider_regions());
  }

  grpc::Status CreateInstanceType(grpc::ServerContext* ctx, const CreateInstanceTypeRequest* req,
                                  AdminInstanceType* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateInstanceType(grpc::ServerContext* ctx, const UpdateInstanceTypeRequest* req,
                                  AdminInstanceType* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteInstanceType(grpc::ServerContext* ctx, const DeleteInstanceTypeRequest* req,
                                  DeleteInstanceTypeResponse*) override {
    return Delete<AdminInstanceType>(ctx, __func__, req->id());
  }
  grpc::Status ListInstanceTypesAdmin(grpc::ServerContext* ctx,
                                      const ListInstanceTypesAdminRequest* req,
                                      ListInstanceTypesAdminResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_instance_types());
  }

  grpc::Status CreateProviderInstanceType(grpc::ServerContext* ctx,
                                          const CreateProviderInstanceTypeRequest* req,
                                          ProviderInstanceType* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateProviderInstanceType(grpc::ServerContext* ctx,
                                          const UpdateProviderInstanceTypeRequest* req,
                                          ProviderInstanceType* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteProviderInstanceType(grpc::ServerContext* ctx,
                                          const DeleteProviderInstanceTypeRequest* req,
                                          DeleteProviderInstanceTypeResponse*) override {
    return Delete<ProviderInstanceType>(ctx, __func__, req->id());
  }
  grpc::Status ListProviderInstanceTypes(grpc::ServerContext* ctx,
                                         const ListProviderInstanceTypesRequest* req,
                                         ListProviderInstanceTypesResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_provider_instance_types());
  }

  grpc::Status CreateFamily(grpc::ServerContext* ctx, const CreateFamilyRequest* req,
                            OrbelinFamily* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateFamily(grpc::ServerContext* ctx, const UpdateFamilyRequest* req,
                            OrbelinFamily* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteFamily(grpc::ServerContext* ctx, const DeleteFamilyRequest* req,
                            DeleteFamilyResponse*) override {
    return Delete<OrbelinFamily>(ctx, __func__, req->id());
  }
  grpc::Status ListFamilies(grpc::ServerContext* ctx, const ListFamiliesRequest* req,
                            ListFamiliesResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_families());
  }

  grpc::Status CreateMachineImage(grpc::ServerContext* ctx, const CreateMachineImageRequest* req,
                                  OrbelinMachineImage* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateMachineImage(grpc::ServerContext* ctx, const UpdateMachineImageRequest* req,
                                  OrbelinMachineImage* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteMachineImage(grpc::ServerContext* ctx, const DeleteMachineImageRequest* req,
                                  DeleteMachineImageResponse*) override {
    return Delete<OrbelinMachineImage>(ctx, __func__, req->id());
  }
  grpc::Status ListMachineImagesAdmin(grpc::ServerContext* ctx,
                                      const ListMachineImagesAdminRequest* req,
                                      ListMachineImagesAdminResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_machine_images());
  }

  grpc::Status CreateProviderMachineImage(grpc::ServerContext* ctx,
                                          const CreateProviderMachineImageRequest* req,
                                          ProviderMachineImage* resp) override {
    return Create(ctx, __func__, *req, resp);
  }
  grpc::Status UpdateProviderMachineImage(grpc::ServerContext* ctx,
                                          const UpdateProviderMachineImageRequest* req,
                                          ProviderMachineImage* resp) override {
    return Update(ctx, __func__, *req, resp);
  }
  grpc::Status DeleteProviderMachineImage(grpc::ServerContext* ctx,
                                          const DeleteProviderMachineImageRequest* req,
                                          DeleteProviderMachineImageResponse*) override {
    return Delete<ProviderMachineImage>(ctx, __func__, req->id());
  }
  grpc::Status ListProviderMachineImages(grpc::ServerContext* ctx,
                                         const ListProviderMachineImagesRequest* req,
                                         ListProviderMachineImagesResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_provider_machine_images());
  }

  grpc::Status SetInstanceTypeProviders(grpc::ServerContext* ctx,
                                        const SetInstanceTypeProvidersRequest* req,
                                        AdminInstanceType* resp) override {
    // Replaces the whole provider list instead of adding to it, so a request with an empty list
    // clears it.
    return Op(ctx, __func__, [&](const Caller&) {
      AdminInstanceType t = LoadShared<AdminInstanceType>(w_, req->id());
      *t.mutable_providers() = req->providers();
      SaveShared(w_, t);
      *resp = t;
    });
  }

  grpc::Status SyncProviderRegions(grpc::ServerContext* ctx, const SyncProviderRegionsRequest* req,
                                   SyncProviderRegionsResponse* resp) override {
    // The response holds only diff rows, so the kind of stored row to compare with is named here.
    return Sync<ProviderRegion>(ctx, __func__, *req, resp);
  }

  grpc::Status SyncProviderInstanceTypes(grpc::ServerContext* ctx,
                                         const SyncProviderInstanceTypesRequest* req,
                                         SyncProviderInstanceTypesResponse* resp) override {
    return Sync<ProviderInstanceType>(ctx, __func__, *req, resp);
  }

  grpc::Status SyncProviderMachineImages(grpc::ServerContext* ctx,
                                         const SyncProviderMachineImagesRequest* req,
                                         SyncProviderMachineImagesResponse* resp) override {
    return Sync<ProviderMachineImage>(ctx, __func__, *req, resp);
  }

  grpc::Status ApplyProviderInstanceTypeSync(grpc::ServerContext* ctx,
                                             const ApplyProviderInstanceTypeSyncRequest* req,
                                             ApplyProviderInstanceTypeSyncResponse* resp) override {
    return ApplySync<ProviderInstanceType>(ctx, __func__, *req, resp);
  }

  grpc::Status ApplyProviderRegionSync(grpc::ServerContext* ctx,
                                       const ApplyProviderRegionSyncRequest* req,
                                       ApplyProviderRegionSyncResponse* resp) override {
    return ApplySync<ProviderRegion>(ctx, __func__, *req, resp);
  }

  grpc::Status ApplyProviderMachineImageSync(grpc::ServerContext* ctx,
                                             const ApplyProviderMachineImageSyncRequest* req,
                                             ApplyProviderMachineImageSyncResponse* resp) override {
    return ApplySync<ProviderMachineImage>(ctx, __func__, *req, resp);
  }

  grpc::Status ListManualActions(grpc::ServerContext* ctx, const ListManualActionsRequest* req,
                                 ListManualActionsResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_actions());
  }
  grpc::Status GetManualAction(grpc::ServerContext* ctx, const GetManualActionRequest* req,
                               ManualAction* resp) override {
    return Op(ctx, __func__,
              [&](const Caller&) { *resp = LoadShared<ManualAction>(w_, req->id()); });
  }
  // Claiming records the holder, so nobody else works on it at the same time.
  grpc::Status ClaimManualAction(grpc::ServerContext* ctx, const ClaimManualActionRequest* req,
                                 ManualAction* resp) override {
    return Op(ctx, __func__, [&](const Caller& c) {
      // Open turns away actions that are already resolved or cancelled, so a finished action
      // cannot be claimed again.
      ManualAction a = Open(req->id());
      // The present holder may claim again, which renews claimed_at; another caller is refused.
      // The steps below rely on Refuse not returning, as nothing else stops them from overwriting
      // the holder.
      if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("manual action {} is claimed by {}", a.id(), a.claimed_by()));
      }
      a.set_status("claimed");
      a.set_claimed_by(Who(c));
      *a.mutable_claimed_at() = Now();
      // Empty notes mean none were given, so the stored ones stay.
      if (!req->notes().empty()) a.set_notes(req->notes());
      SaveShared(w_, a);
      *resp = a;
    });
  }
  grpc::Status ResolveManualAction(grpc::ServerContext* ctx, const ResolveManualActionRequest* req,
                                   ManualAction* resp) override {
    return Op(ctx, __func__, [&](const Caller& c) {
      // An unclaimed action may be resolved directly; claimed_by then stays as it was and only
      // resolved_by tells who did the work.
      ManualAction a = Held(c, req->id());
      a.set_status("resolved");
      a.set_resolved_by(Who(c));
      *a.mutable_resolved_at() = Now();
      if (!req->notes().empty()) a.set_notes(req->notes());
      // Merged key by key: a key in the request replaces the stored value, and stored keys the
      // request does not mention remain.
      for (const auto& [k, v] : req->params()) (*a.mutable_params())[k] = v;
      // Written after the merge, so the dedicated field wins when params also has a "provider_id"
      // entry.
      if (!req->provider_id().empty()) (*a.mutable_params())["provider_id"] = req->provider_id();
      SaveShared(w_, a);
      *resp = a;
    });
  }
  grpc::Status CancelManualAction(grpc::ServerContext* ctx, const CancelManualActionRequest* req,
                                  ManualAction* resp) override {
    return Op(ctx, __func__, [&](const Caller& c) {
      ManualAction a = Held(c, req->id());
      a.set_status("cancelled");
      // Cancelling uses the same two fields as resolving for who ended the action and when; the
      // status is what tells the two endings apart.
      a.set_resolved_by(Who(c));
      *a.mutable_resolved_at() = Now();
      if (!req->notes().empty()) a.set_notes(req->notes());
      SaveShared(w_, a);
      *resp = a;
    });
  }

  grpc::Status ListProviderInventory(grpc::ServerContext* ctx,
                                     const ListProviderInventoryRequest* req,
                                     ListProviderInventoryResponse* resp) override {
    return List(ctx, __func__, *req, resp->mutable_items());
  }
  grpc::Status RecordProviderPurchase(grpc::ServerContext* ctx,
                                      const RecordProviderPurchaseRequest* req,
                                      ProviderInventoryItem* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      // The provider, kind and native id are what the item is later found and counted by, so they
      // are checked before an item is built.
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      Require(req->native_id(), "native_id");
      ProviderInventoryItem item;
      // Copied before NewItem runs, because NewItem then sets the id, state and timestamps itself.
      // Notes from the request survive; "purchased" is used only when there are none.
      orbelinsdk::CopyCommonFields(*req, item);
      *resp = NewItem(item, "purchased");
    });
  }
  grpc::Status RetireInventoryItem(grpc::ServerContext* ctx, const RetireInventoryItemRequest* req,
                                   ProviderInventoryItem* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      ProviderInventoryItem item = LoadShared<ProviderInventoryItem>(w_, req->id());
      // An item with a holder is in use and must be released before it can be retired.
      if (!item.claimed_by().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("inventory item {} is in use by {}", item.id(), item.claimed_by()));
      }
      // The record is kept and not deleted. CountItems leaves retired items out, so this also
      // lowers the availability shown for the matching pool policies.
      item.set_state("retired");
      if (!req->notes().empty()) item.set_notes(req->notes());
      *item.mutable_updated_at() = Now();
      SaveShared(w_, item);
      *resp = item;
    });
  }
  grpc::Status ListProviderInventoryCandidates(
      grpc::ServerContext* ctx, const ListProviderInventoryCandidatesRequest* req,
      ListProviderInventoryCandidatesResponse* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      CheckProvider(req->provider());
      // The candidates are computed on the spot and nothing is stored; ImportProviderInventory
      // computes the same list again and looks its ids up there.
      for (const auto& c : Candidates(req->provider())) *resp->add_candidates() = c;
    });
  }
  grpc::Status ImportProviderInventory(grpc::ServerContext* ctx,
                                       const ImportProviderInventoryRequest* req,
                                       ImportProviderInventoryResponse* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      CheckProvider(req->provider());
      // Computed once for the whole request, since the list depends only on the provider's name.
      const auto candidates = Candidates(req->provider());
      for (const std::string& id : req->native_ids()) {
        auto it =
            std::find_if(candidates.begin(), candidates.end(),
                         [&](const ProviderInventoryCandidate& c) { return c.native_id() == id; });
        if (it == candidates.end()) {
          Refuse(grpc::StatusCode::NOT_FOUND,
                 fmt::format("{} has no host {}", req->provider(), id));
        }
        // Only the spec and region are taken from the candidate; its host name, address and sizes
        // do not go into the item.
        ProviderInventoryItem item;
        item.set_provider(req->provider());
        // Imported items have this fixed kind, so they count only towards policies and
        // entitlements set for "dedicated-host".
        item.set_kind("dedicated-host");
        item.set_native_id(id);
        item.set_spec(it->spec());
        item.set_region(it->region());
        *item.mutable_discovered_at() = Now();
        *resp->add_items() = NewItem(item, "imported");
      }
    });
  }

  grpc::Status ListProviderPoolPolicies(grpc::ServerContext* ctx,
                                        const ListProviderPoolPoliciesRequest* req,
                                        ListProviderPoolPoliciesResponse* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      for (ProviderPoolPolicy& p : All<ProviderPoolPolicy>(w_)) {
        // An empty provider in the request lists the policies of all providers.
        if (!req->provider().empty() && p.provider() != req->provider()) continue;
        // Counted afresh for the response and not saved here, because items may have been bought,
        // claimed or retired since the policy was stored.
        p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
        *resp->add_policies() = p;
      }
    });
  }
  grpc::Status SetProviderPoolPolicy(grpc::ServerContext* ctx,
                                     const SetProviderPoolPolicyRequest* req,
                                     ProviderPoolPolicy* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      // A max_available of 0 stands for no upper limit: min 2 with max 0 passes, min 2 with max 2
      // passes, min 2 with max 1 is refused. A negative maximum fails too, as it lies below any
      // permitted minimum.
      if (req->min_available() < 0 ||
          (req->max_available() != 0 && req->max_available() < req->min_available())) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT,
               "min_available must be between 0 and max_available");
      }
      // Starts from an empty record and not from the stored policy, so a field the request leaves
      // out falls back to its default instead of keeping its old value.
      ProviderPoolPolicy p;
      orbelinsdk::CopyCommonFields(*req, p);
      // The id is built from the four values that identify a policy, for example
      // "sandbox-a/dedicated-host/8c32g/a-fra". Setting the same combination again therefore saves
      // under the same id instead of adding a second policy.
      p.set_id(
          fmt::format("{}/{}/{}/{}", req->provider(), req->kind(), req->spec(), req->region()));
      p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
      SaveShared(w_, p);
      *resp = p;
    });
  }
  grpc::Status ListProviderEntitlements(grpc::ServerContext* ctx,
                                        const ListProviderEntitlementsRequest* req,
                                        ListProviderEntitlementsResponse* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      for (ProviderEntitlement& e : All<ProviderEntitlement>(w_)) {
        if (!req->provider().empty() && e.provider() != req->provider()) continue;
        // The false asks for items that have a holder, the opposite of the pool policies, which
        // count the free ones. Like there, the figure is recounted on each listing.
        e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
        *resp->add_entitlements() = e;
      }
    });
  }
  grpc::Status SetProviderEntitlement(grpc::ServerContext* ctx,
                                      const SetProviderEntitlementRequest* req,
                                      ProviderEntitlement* resp) override {
    return Op(ctx, __func__, [&](const Caller&) {
      CheckProvider(req->provider());
      Require(req->kind(), "kind");
      // Zero is allowed and records an entitlement with nothing purchased.
      if (req->purchased() < 0)
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "purchased must not be negative");
      ProviderEntitlement e;
      orbelinsdk::CopyCommonFields(*req, e);
      // One entitlement per provider, kind and region, such as "sandbox-a/dedicated-host/a-fra".
      // An empty region leaves the last part empty and is a row of its own, whose allocation is
      // counted over all regions.
      e.set_id(fmt::format("{}/{}/{}", req->provider(), req->kind(), req->region()));
      e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
      SaveShared(w_, e);
      *resp = e;
    });
  }

 private:
  // The common frame of the procedures here. The operator check comes before fn, so fn reads and
  // writes nothing for another caller. fn returns no value: a failure leaves it through Refuse and
  // not through a status.
  template <typename F>
  grpc::Status Op(grpc::ServerContext* ctx, const char* method, F fn) {
    return Handle(ctx, method, [&](const Caller& c) {
      World::RequireOperator(c);
      fn(c);
    });
  }

  // New entries are drafts made by an operator; an id the request names must be free.
  template <typename Q, typename R>
  grpc::Status Create(grpc::ServerContext* ctx, const char* method, const Q& req, R* resp) {
    return Op(ctx, method, [&](const Caller&) {
      CheckValues(req, true);
      R r;
      // The copy comes before the id, state and source are settled below, so what a request says
      // about state or source cannot take effect.
      orbelinsdk::CopyCommonFields(req, r);
      const std::string provider = Text(r, "provider");
      // The descriptor is asked because Text gives an empty string both for a record without a
      // provider field and for one left blank. The first needs no check; the second must still go
      // to CheckProvider.
      if (r.GetDescriptor()->FindFieldByName("provider") != nullptr) CheckProvider(provider);
      // Decided at compile time per record type. Records with an id prefix get a generated id and
      // must name the provider's native_id; the others are known by an id the operator chooses.
      if constexpr (kRecord<R>.prefix[0] != '\0') {
        Require(Text(r, "native_id"), "native_id");
        r.set_id(NewID<R>(w_));
      } else {
        Require(r.id(), "id");
        if (w_.store->Get(kRecord<R>.kind, r.id())) {
          Refuse(grpc::StatusCode::ALREADY_EXISTS,
                 fmt::format("{} {} already exists", kRecord<R>.label, r.id()));
        }
      }
      // Has to follow the id step, so that a generated id can also serve as the name.
      if (r.name().empty()) r.set_name(r.id());
      r.set_state("draft");
      r.set_source("manual");
      SaveShared(w_, r);
      *resp = r;
    });
  }

  template <typename Q, typename R>
  grpc::Status Update(grpc::ServerContext* ctx, const char* method, const Q& req, R* resp) {
    return Op(ctx, method, [&](const Caller&) {
      // Loaded first because the permitted state change depends on the stored state.
      R r = LoadShared<R>(w_, req.id());
      CheckValues(req, false);
      // Must come before the copy, which overwrites r.state(); afterwards the old state would be
      // gone and each change would look like no change.
      CheckTransition(r.state(), Text(req, "state"));
      // An update copies only what it names, never the identity fields.
      orbelinsdk::CopyCommonFields(req, r, {true, {"id", "provider", "native_id"}});
      SaveShared(w_, r);
      *resp = r;
    });
  }

  template <typename R>
  grpc::Status Delete(grpc::ServerContext* ctx, const char* method, const std::string& id) {
    return Op(ctx, method, [&](const Caller&) {
      // The loaded record is dropped: the call is there only to check the id before the delete.
      LoadShared<R>(w_, id);
      w_.store->Delete(kRecord<R>.kind, id);
    });
  }

  // Rows whose provider, state, kind and status match the request's when it names them.
  template <typename Q, typename Repeated>
  grpc::Status List(grpc::ServerContext* ctx, const char* method, const Q& req, Repeated* out) {
    return Op(ctx, method, [&](const Caller&) {
      // Reads all records of the type and filters them in memory; there is no paging.
      for (auto& item : All<typename Repeated::value_type>(w_)) {
        bool keep = true;
        // The filters combine with AND: provider "sandbox-a" with state "draft" keeps only rows
        // that match both. A filter the request type does not have reads as empty and restricts
        // nothing, while one that the request sets but the record lacks matches no row.
        for (const char* filter : {"provider", "state", "kind", "status"}) {
          const std::string want = Text(req, filter);
          if (!want.empty() && Text(item, filter) != want) keep = false;
        }
        if (keep) *out->Add() = std::move(item);
      }
    });
  }

  // A preview of what the provider reports against the stored rows; applied when asked.
  template <typename RowKind, typename Q, typename A>
  grpc::Status Sync(grpc::ServerContext* ctx, const char* method, const Q& req, A* resp) {
    return Op(ctx, method, [&](const Caller&) {
      // Diff builds the full list before the loop starts, so applying a row does not disturb the
      // rows still to come.
      for (const SyncDiffRow& row : Diff<RowKind>(req.provider())) {
        *resp->add_rows() = row;
        if (req.apply()) ApplyRow<RowKind>(req.provider(), row);
      }
      // Echoes the request, so it is true even when there was no difference to apply.
      resp->set_applied(req.apply());
    });
  }

  // Applies the rows of a preview the request chooses; a row that is not in it is NotFound.
  template <typename RowKind, typename Q, typename A>
  grpc::Status ApplySync(grpc::ServerContext* ctx, const char* method, const Q& req, A* resp) {
    return Op(ctx, method, [&](const Caller&) {
      // A set, so a row id that is sent twice is applied once.
      const std::set<std::string> chosen(req.row_ids().begin(), req.row_ids().end());
      std::set<std::string> seen;
      // The differences are computed again from the current state, as no preview is stored. Row
      // ids are built from the provider and native id, so those of an earlier preview still match
      // while the difference exists; a row applied in the meantime is no longer found.
      for (const SyncDiffRow& row : Diff<RowKind>(req.provider())) {
        if (!chosen.count(row.row_id())) continue;
        seen.insert(row.row_id());
        ApplyRow<RowKind>(req.provider(), row);
        *resp->add_applied() = row;
      }
      for (const std::string& id : chosen) {
        if (!seen.count(id))
          Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("sync row {} not found", id));
      }
    });
  }

  // What the simulated inventory calls a provider record's kind ("region" for provider_region).
  template <typename RowKind>
  static const char* What() {
    // Skips the first nine characters by moving the pointer: "provider_region" becomes "region".
    // It is valid only for record types whose kind starts with "provider_", and it needs no copy
    // since it points into the same text.
    return kRecord<RowKind>.kind + std::char_traits<char>::length("provider_");
  }

  // The simulated provider's rows against the stored provider rows: add what is new, update
  // what was renamed, remove synced rows the provider no longer reports.
  template <typename RowKind>
  std::vector<SyncDiffRow> Diff(const std::string& provider) {
    CheckProvider(provider);
    // Keyed by native id for the lookups below. The map is sorted, so removals come out in native
    // id order, after the additions and updates in table order.
    std::map<std::string, RowKind> stored;
    for (RowKind& row : All<RowKind>(w_)) {
      // std::move is only a cast here, so native_id() is still intact when the key is read; the
      // assignment empties the row afterwards.
      if (row.provider() == provider) stored[row.native_id()] = std::move(row);
    }
    std::vector<SyncDiffRow> rows;
    std::set<std::string> reported;
    for (const Native& n : Inventory(provider, What<RowKind>())) {
      // Noted before the comparison, so rows that turn out unchanged count as reported and are not
      // taken for removed ones below.
      reported.insert(n.native_id);
      SyncDiffRow d;
      d.set_native_id(n.native_id);
      d.set_name(n.name);
      d.set_vcpus(n.vcpus);
      d.set_memory_mb(n.memory_mb);
      d.set_disk_gb(n.disk_gb);
      d.set_hourly_price(n.price);
      // For example "sandbox-a/a-2c4g". ApplySync selects by this text, so additions, updates and
      // removals must all build it the same way.
      d.set_row_id(provider + "/" + n.native_id);
      auto it = stored.find(n.native_id);
      d.set_instance_name(n.name);
      if (it == stored.end()) {
        d.set_action("add");
      } else if (it->second.provider_name() != n.name) {
        // Compares the stored provider_name, not name, so an operator's own name for the row
        // causes no difference. A row created by hand without a provider_name also lands here,
        // with an empty old value.
        d.set_action("update");
        // Filled for each kind of row, so for a region or an image it holds that record's id
        // despite the field's name.
        d.set_matched_instance_type_id(it->second.id());
        d.set_property_name("provider_name");
        d.set_property_value(n.name);
        d.set_property_old_value(it->second.provider_name());
      } else {
        // Nothing differs, so the preview has no row for it and applying a sync twice in a row
        // changes nothing the second time.
        continue;
      }
      d.set_modification(d.action());
      rows.push_back(d);
    }
    for (const auto& [native, row] : stored) {
      // Rows made through Create have the source "manual" and are left alone even when the
      // provider does not report them; only rows that a sync added may be removed by one.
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

  // Carries out one row from Diff. It looks the stored record up again by provider and native id,
  // because only updates carry the record's id.
  template <typename RowKind>
  void ApplyRow(const std::string& provider, const SyncDiffRow& d) {
    // Stays empty when nothing matches, and the empty id is what marks the row as new further
    // down.
    RowKind row;
    for (RowKind& existing : All<RowKind>(w_)) {
      if (existing.provider() == provider && existing.native_id() == d.native_id()) row = existing;
    }
    if (d.action() == "remove") {
      w_.store->Delete(kRecord<RowKind>.kind, row.id());
      return;
    }
    // Only a new record gets its identity, name, draft state and "sync" source. An existing one
    // keeps them, so a sync does not undo an operator's rename or activation.
    if (row.id().empty()) {
      row.set_id(NewID<RowKind>(w_));
      row.set_provider(provider);
      row.set_native_id(d.native_id());
      row.set_name(d.name());
      row.set_state("draft");
      row.set_source("sync");
    }
    // Done for new and existing rows alike: this is the value Diff compares, so after saving it
    // the row drops out of the next preview.
    row.set_provider_name(d.name());
    SaveShared(w_, row);
  }

  // The text stored as holder and compared later, so claiming and finishing must both use it. The
  // subject stands in for callers without an email.
  std::string Who(const Caller& c) { return c.email.empty() ? c.subject : c.email; }

  // Loads an action that is not finished yet. The result is a copy, so the caller must save its
  // changes.
  ManualAction Open(const std::string& id) {
    ManualAction a = LoadShared<ManualAction>(w_, id);
    if (a.status() == "resolved" || a.status() == "cancelled") {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("manual action {} is already {}", a.id(), a.status()));
    }
    return a;
  }
  // Resolving or cancelling needs the action unclaimed or claimed by the caller.
  ManualAction Held(const Caller& c, const std::string& id) {
    // Builds on Open, so finished actions are refused first and the holder is looked at only for
    // live ones.
    ManualAction a = Open(id);
    if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("manual action {} is claimed by {}; only the holder may finish it", a.id(),
                         a.claimed_by()));
    }
    return a;
  }

  // Takes the item by value and completes it: the id, state and both timestamps are overwritten,
  // while the provider, kind and the rest must already be set by the caller.
  ProviderInventoryItem NewItem(ProviderInventoryItem item, const std::string& how) {
    item.set_id(NewID<ProviderInventoryItem>(w_));
    item.set_state("available");
    if (item.notes().empty()) item.set_notes(how);
    *item.mutable_created_at() = Now();
    *item.mutable_updated_at() = item.created_at();
    SaveShared(w_, item);
    return item;
  }

  // Counts the items in use or the free ones, never both together. With one retired, one claimed
  // and three free items of a kind, available_only true gives 3 and false gives 1.
  int32_t CountItems(const std::string& provider, const std::string& kind,
                     const std::string& region, bool available_only) {
    int32_t n = 0;
    for (const ProviderInventoryItem& item : All<ProviderInventoryItem>(w_)) {
      // An empty region matches items in any region. Retired items are out of both counts, whether
      // or not they have a holder.
      if (item.provider() != provider || item.kind() != kind ||
          (!region.empty() && item.region() != region) || item.state() == "retired") {
        continue;
      }
      if (available_only && !item.claimed_by().empty()) continue;
      if (!available_only && item.claimed_by().empty()) continue;
      ++n;
    }
    return n;
  }

  // Made up from the provider's name alone, so each call gives the same hosts and an id that was
  // listed can be imported later. A name other than "sandbox-a" gets the values of sandbox-b,
  // which is why callers run CheckProvider first.
  static std::vector<ProviderInventoryCandidate> Candidates(const std::string& provider) {
    std::vector<ProviderInventoryCandidate> out;
    for (int i = 1; i <= 3; ++i) {
      ProviderInventoryCandidate c;
      c.set_native_id(fmt::format("{}-host-{}", provider, i));
      c.set_name(fmt::format("host {}", i));
      c.set_hostname(fmt::format("h{}.{}.sandbox.localhost", i, provider));
      c.set_product("sandbox metal");
      // The third host is the larger one. The spec text, vcpus and memory are set separately and
      // must agree: "16c64g" goes with 16 and 65536, which is 64 × 1024 MB.
      c.set_spec(i == 3 ? "16c64g" : "8c32g");
      c.set_site(provider == "sandbox-a" ? "a-fra-1" : "b-ams-1");
      c.set_region(provider == "sandbox-a" ? "a-fra" : "b-ams");
      // The last number is 11 to 13 for sandbox-a and 21 to 23 for sandbox-b, so the two providers
      // never share an address. The range is one reserved for documentation.
      c.set_address(fmt::format("198.51.100.{}", (provider == "sandbox-a" ? 10 : 20) + i));
      c.set_power_state("on");
      c.set_vcpus(i == 3 ? 16 : 8);
      c.set_memory_mb(i == 3 ? 65536 : 32768);
      out.push_back(c);
    }
    return out;
  }
};

}  // namespace

// The implementation sits in the unnamed namespace, so code elsewhere can create the service only
// through this function.
std::unique_ptr<grpc::Service> NewCatalogAdminService(World& w) {
  return std::make_unique<CatalogAdminImpl>(w);
}

// A manual action waiting for an operator: the simulated providers have no API to order a
// dedicated host.
void SeedManualActions(World& w) {
  ManualAction a;
  a.set_id(NewID<ManualAction>(w));
  a.set_provider("sandbox-b");
  a.set_resource_type("dedicated-host");
  // Candidates reports hosts 1 to 3, so this one is not among those that can be imported.
  a.set_resource_id("sandbox-b-host-4");
  a.set_action("order");
  a.set_reason("sandbox-b has no API to order dedicated hosts");
  a.set_instructions(
      "Order one 8c32g host in b-ams from the provider's console, then resolve "
      "this action with its id.");
  // Neither claimed nor finished, so an operator can claim the action first or resolve it
  // directly.
  a.set_status("queued");
  *a.mutable_created_at() = Now();
  // Saved straight to the world, outside Op, because seeding has no caller to check.
  SaveShared(w, a);
}

}  // namespace sandbox
