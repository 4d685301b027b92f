// The sandbox's CatalogAdminService, for operators only: catalog entries and provider rows
// with the catalog states (new entries are drafts; draft→active→deprecated|disabled), sync
// previews against a small simulated inventory of two providers, manual actions with their
// holder, provider inventory, pool policies and entitlements.
//
// Most procedures are the same few shapes over different records, so they are written once
// with protobuf reflection: a field of the request fills the field of the record with the
// same name and type.
#pragma once

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbelin/v1/catalogadmin.grpc.pb.h"
#include "sandbox/core/records.h"
#include "wire/fields.h"

// The service is three rooms: catalog_admin.cc (the catalog's records: create, update, delete,
// list), catalog_sync.cc (sync previews against the simulated providers) and catalog_desk.cc
// (the operator's desk: manual actions, provider inventory, pool policies, entitlements).
namespace sandbox {
namespace catalogadmin {

using namespace orbelin::v1;

// A text field of m by name, "" when it has none.
std::string Text(const google::protobuf::Message& m, const char* name);
// The values of an entry the service would refuse, named: sizes that are not positive (on an
// update, zero means "keep" and only negatives are refused), a country that is not two capital
// letters, a name too long or with control characters.
void CheckValues(const google::protobuf::Message& req, bool creating);
// Refuses a catalog state change other than draft→active→deprecated|disabled.
void CheckTransition(const std::string& from, const std::string& to);

// One row of what a simulated provider reports.
struct Native {
  // This and the other text members are plain pointers that own nothing, so the text behind them,
  // such as string literals, must outlive the row.
  const char* provider;
  // The kind of thing the row describes, in the words What() returns, such as "region".
  const char* what;
  // The key Diff matches against the native_id of stored rows. If it changes, the same thing looks
  // like one removed and one added.
  const char* native_id;
  // Diff compares it with the stored provider_name; a difference gives an "update" row.
  const char* name;
  // Copied into the preview for the operator to see. Diff does not compare them, so a change of
  // size alone gives no row.
  int vcpus, memory_mb, disk_gb;
  // Goes into the preview as the hourly price and, like the sizes, is not compared.
  double price;
};
// What a simulated provider reports: its regions, instance types or images.
std::vector<Native> Inventory(const std::string& provider, const std::string& what);

// One catalog record's four procedures, each the shape every record shares (Create, Update,
// Delete and List below, written once over reflection); the generated service asks for them
// by name, so this names them.
#define ORBELIN_CATALOG_RECORD(Record, Name, ListName, items)                               \
  grpc::Status Create##Name(grpc::ServerContext* ctx, const Create##Name##Request* req,     \
                            Record* resp) override {                                        \
    return Create(ctx, __func__, *req, resp);                                               \
  }                                                                                         \
  grpc::Status Update##Name(grpc::ServerContext* ctx, const Update##Name##Request* req,     \
                            Record* resp) override {                                        \
    return Update(ctx, __func__, *req, resp);                                               \
  }                                                                                         \
  grpc::Status Delete##Name(grpc::ServerContext* ctx, const Delete##Name##Request* req,     \
                            Delete##Name##Response*) override {                             \
    return Delete<Record>(ctx, __func__, req->id());                                        \
  }                                                                                         \
  grpc::Status List##ListName(grpc::ServerContext* ctx, const List##ListName##Request* req, \
                              List##ListName##Response* resp) override {                    \
    return List(ctx, __func__, *req, resp->mutable_##items());                              \
  }

class CatalogAdminImpl final : public Handlers<CatalogAdminService> {
 public:
  using Handlers::Handlers;
  ORBELIN_CATALOG_RECORD(AdminRegion, Region, RegionsAdmin, regions)
  ORBELIN_CATALOG_RECORD(ProviderRegion, ProviderRegion, ProviderRegions, provider_regions)
  ORBELIN_CATALOG_RECORD(AdminInstanceType, InstanceType, InstanceTypesAdmin, instance_types)
  ORBELIN_CATALOG_RECORD(ProviderInstanceType, ProviderInstanceType, ProviderInstanceTypes,
                         provider_instance_types)
  ORBELIN_CATALOG_RECORD(OrbelinFamily, Family, Families, families)
  ORBELIN_CATALOG_RECORD(OrbelinMachineImage, MachineImage, MachineImagesAdmin, machine_images)
  ORBELIN_CATALOG_RECORD(ProviderMachineImage, ProviderMachineImage, ProviderMachineImages,
                         provider_machine_images)

  grpc::Status SetInstanceTypeProviders(grpc::ServerContext* ctx,
                                        const SetInstanceTypeProvidersRequest* req,
                                        AdminInstanceType* resp) override;

  grpc::Status SyncProviderRegions(grpc::ServerContext* ctx, const SyncProviderRegionsRequest* req,
                                   SyncProviderRegionsResponse* resp) override;

  grpc::Status SyncProviderInstanceTypes(grpc::ServerContext* ctx,
                                         const SyncProviderInstanceTypesRequest* req,
                                         SyncProviderInstanceTypesResponse* resp) override;

  grpc::Status SyncProviderMachineImages(grpc::ServerContext* ctx,
                                         const SyncProviderMachineImagesRequest* req,
                                         SyncProviderMachineImagesResponse* resp) override;

  grpc::Status ApplyProviderInstanceTypeSync(grpc::ServerContext* ctx,
                                             const ApplyProviderInstanceTypeSyncRequest* req,
                                             ApplyProviderInstanceTypeSyncResponse* resp) override;

  grpc::Status ApplyProviderRegionSync(grpc::ServerContext* ctx,
                                       const ApplyProviderRegionSyncRequest* req,
                                       ApplyProviderRegionSyncResponse* resp) override;

  grpc::Status ApplyProviderMachineImageSync(grpc::ServerContext* ctx,
                                             const ApplyProviderMachineImageSyncRequest* req,
                                             ApplyProviderMachineImageSyncResponse* resp) override;

  grpc::Status ListManualActions(grpc::ServerContext* ctx, const ListManualActionsRequest* req,
                                 ListManualActionsResponse* resp) override;

  grpc::Status GetManualAction(grpc::ServerContext* ctx, const GetManualActionRequest* req,
                               ManualAction* resp) override;

  // Claiming records the holder, so nobody else works on it at the same time.
  grpc::Status ClaimManualAction(grpc::ServerContext* ctx, const ClaimManualActionRequest* req,
                                 ManualAction* resp) override;

  grpc::Status ResolveManualAction(grpc::ServerContext* ctx, const ResolveManualActionRequest* req,
                                   ManualAction* resp) override;

  grpc::Status CancelManualAction(grpc::ServerContext* ctx, const CancelManualActionRequest* req,
                                  ManualAction* resp) override;

  grpc::Status ListProviderInventory(grpc::ServerContext* ctx,
                                     const ListProviderInventoryRequest* req,
                                     ListProviderInventoryResponse* resp) override;

  grpc::Status RecordProviderPurchase(grpc::ServerContext* ctx,
                                      const RecordProviderPurchaseRequest* req,
                                      ProviderInventoryItem* resp) override;

  grpc::Status RetireInventoryItem(grpc::ServerContext* ctx, const RetireInventoryItemRequest* req,
                                   ProviderInventoryItem* resp) override;

  grpc::Status ListProviderInventoryCandidates(
      grpc::ServerContext* ctx, const ListProviderInventoryCandidatesRequest* req,
      ListProviderInventoryCandidatesResponse* resp) override;

  grpc::Status ImportProviderInventory(grpc::ServerContext* ctx,
                                       const ImportProviderInventoryRequest* req,
                                       ImportProviderInventoryResponse* resp) override;

  grpc::Status ListProviderPoolPolicies(grpc::ServerContext* ctx,
                                        const ListProviderPoolPoliciesRequest* req,
                                        ListProviderPoolPoliciesResponse* resp) override;

  grpc::Status SetProviderPoolPolicy(grpc::ServerContext* ctx,
                                     const SetProviderPoolPolicyRequest* req,
                                     ProviderPoolPolicy* resp) override;

  grpc::Status ListProviderEntitlements(grpc::ServerContext* ctx,
                                        const ListProviderEntitlementsRequest* req,
                                        ListProviderEntitlementsResponse* resp) override;

  grpc::Status SetProviderEntitlement(grpc::ServerContext* ctx,
                                      const SetProviderEntitlementRequest* req,
                                      ProviderEntitlement* resp) override;

 private:
  // The common way in for the templates below. The result of RequireOperator is not tested, so it
  // has to refuse by not returning; fn then runs only for operators. The lambdas capture by
  // reference, which holds only as long as Handle runs them before it returns.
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
      // The request is checked rather than the record, and true makes a zero size an error, as a
      // new entry has no earlier value to keep.
      CheckValues(req, true);
      R r;
      wire::CopyCommonFields(req, r);
      const std::string provider = Text(r, "provider");
      // The descriptor is asked because Text gives "" both for a record type without a provider
      // and for a provider left empty. The first needs no check; the second must still reach
      // CheckProvider.
      if (r.GetDescriptor()->FindFieldByName("provider") != nullptr) CheckProvider(provider);
      // The record type decides at compile time where the id comes from. With a prefix in kRecord
      // the id is generated and replaces one copied from the request; with an empty prefix the
      // request has to bring it.
      if constexpr (kRecord<R>.prefix[0] != '\0') {
        // Diff and ApplyRow find provider rows by native_id, so a row without one could not be
        // matched to what the provider reports.
        Require(Text(r, "native_id"), "native_id");
        r.set_id(NewID<R>(w_));
      } else {
        Require(r.id(), "id");
        // SaveShared also stores updates of existing records, so without this test a create with a
        // used id would overwrite that entry and turn it back into a draft.
        if (w_.store->Get(kRecord<R>.kind, r.id())) {
          Refuse(grpc::StatusCode::ALREADY_EXISTS,
                 fmt::format("{} {} already exists", kRecord<R>.label, r.id()));
        }
      }
      // Comes after the id is settled, because the id is the fallback: an entry "eu-west" without
      // a name is called "eu-west".
      if (r.name().empty()) r.set_name(r.id());
      // State and source are set after the copy, so values for them in the request have no effect.
      r.set_state("draft");
      // Sets the row apart from "sync" rows, the only ones Diff proposes to remove.
      r.set_source("manual");
      SaveShared(w_, r);
      *resp = r;
    });
  }

  // Works on a local copy of the record and saves it last, so a refusal by one of the checks
  // leaves the stored entry as it was.
  template <typename Q, typename R>
  grpc::Status Update(grpc::ServerContext* ctx, const char* method, const Q& req, R* resp) {
    return Op(ctx, method, [&](const Caller&) {
      // Loaded before the checks because the transition is judged against the stored state.
      R r = LoadShared<R>(w_, req.id());
      CheckValues(req, false);
      // Has to run before the copy. Afterwards r would already hold the new state, and every move
      // would look like no change.
      CheckTransition(r.state(), Text(req, "state"));
      // An update copies only what it names, never the identity fields.
      wire::CopyCommonFields(req, r, {true, {"id", "provider", "native_id"}});
      SaveShared(w_, r);
      *resp = r;
    });
  }

  // R cannot be deduced from the arguments, so callers name it, as in Delete<AdminRegion>.
  template <typename R>
  grpc::Status Delete(grpc::ServerContext* ctx, const char* method, const std::string& id) {
    return Op(ctx, method, [&](const Caller&) {
      // The loaded record is dropped; the call is there so that an unknown id is refused before
      // the store is asked to delete.
      LoadShared<R>(w_, id);
      w_.store->Delete(kRecord<R>.kind, id);
    });
  }

  // Rows whose provider, state, kind and status match the request's when it names them.
  template <typename Q, typename Repeated>
  grpc::Status List(grpc::ServerContext* ctx, const char* method, const Q& req, Repeated* out) {
    return Op(ctx, method, [&](const Caller&) {
      // The items are moved into the response below, which relies on All handing out records of
      // its own and not the store's.
      for (auto& item : All<typename Repeated::value_type>(w_)) {
        bool keep = true;
        // The filters add up: a row must match each one given. A filter the request type lacks
        // reads as "" and does nothing. One the request gives but the record type lacks matches no
        // row, since the record's side reads as "".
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
      // Diff returns its complete list before the loop starts, so rows applied on the way do not
      // change what is still to come.
      for (const SyncDiffRow& row : Diff<RowKind>(req.provider())) {
        *resp->add_rows() = row;
        // Without the apply flag nothing is written, and the response is only a preview.
        if (req.apply()) ApplyRow<RowKind>(req.provider(), row);
      }
      // Repeats the flag of the request, so it is true even when there was no difference to apply.
      resp->set_applied(req.apply());
    });
  }

  // Applies the rows of a preview the request chooses; a row that is not in it is NotFound.
  template <typename RowKind, typename Q, typename A>
  grpc::Status ApplySync(grpc::ServerContext* ctx, const char* method, const Q& req, A* resp) {
    return Op(ctx, method, [&](const Caller&) {
      // A set, so an id sent twice is applied once.
      const std::set<std::string> chosen(req.row_ids().begin(), req.row_ids().end());
      std::set<std::string> seen;
      // The differences are worked out again instead of being kept from the preview. A row id
      // stays good while its difference exists; once applied, the row is gone from the list and
      // its id is refused as not found.
      for (const SyncDiffRow& row : Diff<RowKind>(req.provider())) {
        if (!chosen.count(row.row_id())) continue;
        // Kept to tell afterwards which chosen ids matched no current row.
        seen.insert(row.row_id());
        ApplyRow<RowKind>(req.provider(), row);
        *resp->add_applied() = row;
      }
      // The set is sorted, so with several unknown ids the refusal names the first in sort order,
      // not the first in the request.
      for (const std::string& id : chosen) {
        if (!seen.count(id))
          Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("sync row {} not found", id));
      }
    });
  }

  // What the simulated inventory calls a provider record's kind ("region" for provider_region).
  template <typename RowKind>
  static const char* What() {
    // Steps over the 9 characters of "provider_" within the kind's own text, without a copy. Use
    // it only for record types whose kind starts with that prefix; for others the pointer would
    // land in the wrong place or past the end.
    return kRecord<RowKind>.kind + std::char_traits<char>::length("provider_");
  }

  // The simulated provider's rows against the stored provider rows: add what is new, update
  // what was renamed, remove synced rows the provider no longer reports.
  template <typename RowKind>
  std::vector<SyncDiffRow> Diff(const std::string& provider) {
    // Comes first, so an unknown provider is refused instead of being compared with an empty
    // inventory.
    CheckProvider(provider);
    // This provider's stored rows by native_id. The same native_id at another provider is left
    // out, and of two rows with the same key the later one stays.
    std::map<std::string, RowKind> stored;
    for (RowKind& row : All<RowKind>(w_)) {
      // The key is read before the row is emptied, because std::move is only a cast and the
      // assignment happens last.
      if (row.provider() == provider) stored[row.native_id()] = std::move(row);
    }
    std::vector<SyncDiffRow> rows;
    // Native ids seen in the inventory, unchanged ones included; the removal step below needs them
    // to know what is gone.
    std::set<std::string> reported;
    for (const Native& n : Inventory(provider, What<RowKind>())) {
      reported.insert(n.native_id);
      SyncDiffRow d;
      d.set_native_id(n.native_id);
      d.set_name(n.name);
      d.set_vcpus(n.vcpus);
      d.set_memory_mb(n.memory_mb);
      d.set_disk_gb(n.disk_gb);
      d.set_hourly_price(n.price);
      // Built only from the provider and the native id, so a later call gives the same difference
      // the same id. ApplySync depends on this to find rows chosen from an earlier preview.
      d.set_row_id(provider + "/" + n.native_id);
      auto it = stored.find(n.native_id);
      d.set_instance_name(n.name);
      if (it == stored.end()) {
        // An added row has no matched id and no property fields, as there is no stored row to
        // compare with.
        d.set_action("add");
      } else if (it->second.provider_name() != n.name) {
        // The test is on provider_name, the name last taken from the provider, so a row whose own
        // name an operator changed does not count as renamed.
        d.set_action("update");
        // The id of the stored row, whatever RowKind is, so for a region it holds a region row's
        // id.
        d.set_matched_instance_type_id(it->second.id());
        d.set_property_name("provider_name");
        d.set_property_value(n.name);
        d.set_property_old_value(it->second.provider_name());
      } else {
        // Unchanged rows are left out, so an empty result means the stored rows agree with the
        // provider.
        continue;
      }
      // Must follow the branches above, which set the action it repeats.
      d.set_modification(d.action());
      rows.push_back(d);
    }
    for (const auto& [native, row] : stored) {
      // Rows made by hand are kept even when the provider does not report them; only rows that a
      // sync created are proposed for removal.
      if (reported.count(native) || row.source() != "sync") continue;
      SyncDiffRow d;
      d.set_action("remove");
      d.set_modification("remove");
      d.set_native_id(native);
      // The provider has no name for it any more, so the stored one is shown.
      d.set_name(row.name());
      d.set_instance_name(row.name());
      // Same form as above. It cannot clash with an "add" or "update" row, because reported ids
      // were skipped.
      d.set_row_id(provider + "/" + native);
      d.set_detail("the provider no longer reports it");
      rows.push_back(d);
    }
    return rows;
  }

  template <typename RowKind>
  void ApplyRow(const std::string& provider, const SyncDiffRow& d) {
    // Stays a default record when nothing matches, and its empty id then marks the row as new.
    RowKind row;
    for (RowKind& existing : All<RowKind>(w_)) {
      // Looks the row up again by provider and native id, the same pair Diff compared, and copies
      // it so that its other fields survive the save.
      if (existing.provider() == provider && existing.native_id() == d.native_id()) row = existing;
    }
    if (d.action() == "remove") {
      // The store deletes by the row's own id, which the difference does not carry for a removal,
      // so it comes from the lookup above.
      w_.store->Delete(kRecord<RowKind>.kind, row.id());
      return;
    }
    // Only a new row gets these values. An existing one keeps its id, name, state and source, so a
    // manual row that is updated stays "manual" and an active one stays active.
    if (row.id().empty()) {
      row.set_id(NewID<RowKind>(w_));
      row.set_provider(provider);
      row.set_native_id(d.native_id());
      row.set_name(d.name());
      // Like an entry made with Create, a synced row starts as a draft and does not become active
      // by itself.
      row.set_state("draft");
      // This mark lets Diff propose the row for removal once the provider stops reporting it.
      row.set_source("sync");
    }
    // Written for new and existing rows alike. Without it Diff would still see a different name
    // and offer the row as an "update" again.
    row.set_provider_name(d.name());
    SaveShared(w_, row);
  }

  // The email names the caller when there is one; the subject is the fallback.
  std::string Who(const Caller& c) { return c.email.empty() ? c.subject : c.email; }

  ManualAction Open(const std::string& id);

  // Resolving or cancelling needs the action unclaimed or claimed by the caller.
  ManualAction Held(const Caller& c, const std::string& id);

  // The item is taken by value, so changes made to it do not reach the caller's copy; use the
  // returned one.
  ProviderInventoryItem NewItem(ProviderInventoryItem item, const std::string& how);

  int32_t CountItems(const std::string& provider, const std::string& kind,
                     const std::string& region, bool available_only);

  // Static, so it has no w_ to read stored rows from; a caller that needs them has to look them up
  // itself.
  static std::vector<ProviderInventoryCandidate> Candidates(const std::string& provider);
};

#undef ORBELIN_CATALOG_RECORD

}  // namespace catalogadmin
}  // namespace sandbox
