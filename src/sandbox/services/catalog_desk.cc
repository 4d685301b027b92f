// The operator's desk: manual actions with their holder, provider inventory, pool policies and
// entitlements.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "sandbox/services/catalog_admin.h"
#include "sandbox/services/services.h"
#include "text/quote.h"

namespace sandbox {
namespace catalogadmin {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::TimeUtil;

// Serves the operator's calls on records that LoadShared, SaveShared and All keep in w_. Handlers
// run a lambda inside Op, or hand the whole request to List, and leave early through Refuse. A
// manual action goes from queued through an optional claim to resolved or cancelled, with Open and
// Held as gates. Inventory items come in through NewItem, whether purchased or imported from
// Candidates, and leave use by being marked retired. CountItems derives the live figures for pool
// policies and entitlements from those items.
grpc::Status CatalogAdminImpl::ListManualActions(grpc::ServerContext* ctx,
                                                 const ListManualActionsRequest* req,
                                                 ListManualActionsResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_actions());
}

grpc::Status CatalogAdminImpl::GetManualAction(grpc::ServerContext* ctx,
                                               const GetManualActionRequest* req,
                                               ManualAction* resp) {
  return Op(ctx, __func__, [&](const Caller&) { *resp = LoadShared<ManualAction>(w_, req->id()); });
}

// Claiming records the holder, so nobody else works on it at the same time.
grpc::Status CatalogAdminImpl::ClaimManualAction(grpc::ServerContext* ctx,
                                                 const ClaimManualActionRequest* req,
                                                 ManualAction* resp) {
  return Op(ctx, __func__, [&](const Caller& c) {
    // Open has already turned away finished actions, so only a claim by somebody else is left to
    // check. The holder may claim again, which renews claimed_at. A different caller is refused
    // and told who holds it.
    ManualAction a = Open(req->id());
    if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("manual action {} is claimed by {}", a.id(), a.claimed_by()));
    }
    a.set_status("claimed");
    a.set_claimed_by(Who(c));
    *a.mutable_claimed_at() = Now();
    // Empty notes in the request keep those already on the action.
    if (!req->notes().empty()) a.set_notes(req->notes());
    SaveShared(w_, a);
    *resp = a;
  });
}

grpc::Status CatalogAdminImpl::ResolveManualAction(grpc::ServerContext* ctx,
                                                   const ResolveManualActionRequest* req,
                                                   ManualAction* resp) {
  return Op(ctx, __func__, [&](const Caller& c) {
    // Held refuses a finished action or one claimed by another operator, so nothing below runs for
    // those. A claim is not required: a queued action can be resolved directly.
    ManualAction a = Held(c, req->id());
    a.set_status("resolved");
    a.set_resolved_by(Who(c));
    *a.mutable_resolved_at() = Now();
    if (!req->notes().empty()) a.set_notes(req->notes());
    // The sent params are merged key by key: a key already present is overwritten, and keys the
    // request leaves out stay.
    for (const auto& [k, v] : req->params()) (*a.mutable_params())[k] = v;
    // Written after the merge so that the dedicated field wins. With params provider_id=x and the
    // field set to y, the action ends up with y.
    if (!req->provider_id().empty()) (*a.mutable_params())["provider_id"] = req->provider_id();
    SaveShared(w_, a);
    *resp = a;
  });
}

grpc::Status CatalogAdminImpl::CancelManualAction(grpc::ServerContext* ctx,
                                                  const CancelManualActionRequest* req,
                                                  ManualAction* resp) {
  return Op(ctx, __func__, [&](const Caller& c) {
    // Takes the same gate as resolving, so a claimed action can be cancelled by its holder only.
    ManualAction a = Held(c, req->id());
    a.set_status("cancelled");
    // A cancelled action uses the resolved_by and resolved_at fields too. Only the status tells
    // the two endings apart.
    a.set_resolved_by(Who(c));
    *a.mutable_resolved_at() = Now();
    if (!req->notes().empty()) a.set_notes(req->notes());
    SaveShared(w_, a);
    *resp = a;
  });
}

grpc::Status CatalogAdminImpl::ListProviderInventory(grpc::ServerContext* ctx,
                                                     const ListProviderInventoryRequest* req,
                                                     ListProviderInventoryResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_items());
}

grpc::Status CatalogAdminImpl::RecordProviderPurchase(grpc::ServerContext* ctx,
                                                      const RecordProviderPurchaseRequest* req,
                                                      ProviderInventoryItem* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    CheckProvider(req->provider());
    Require(req->kind(), "kind");
    Require(req->native_id(), "native_id");
    ProviderInventoryItem item;
    // The copy has to come before NewItem, which then sets the id, the state and the timestamps
    // whatever the copy brought.
    wire::CopyCommonFields(*req, item);
    *resp = NewItem(item, "purchased");
  });
}

grpc::Status CatalogAdminImpl::RetireInventoryItem(grpc::ServerContext* ctx,
                                                   const RetireInventoryItemRequest* req,
                                                   ProviderInventoryItem* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    ProviderInventoryItem item = LoadShared<ProviderInventoryItem>(w_, req->id());
    // An item in use must lose its claim before it can be retired. Otherwise its user would be
    // left holding an item that CountItems no longer counts.
    if (!item.claimed_by().empty()) {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("inventory item {} is in use by {}", item.id(), item.claimed_by()));
    }
    // The row stays in the store and only its state changes. CountItems skips retired items, so
    // the pool and entitlement figures drop it from the next count on.
    item.set_state("retired");
    if (!req->notes().empty()) item.set_notes(req->notes());
    *item.mutable_updated_at() = Now();
    SaveShared(w_, item);
    *resp = item;
  });
}

grpc::Status CatalogAdminImpl::ListProviderInventoryCandidates(
    grpc::ServerContext* ctx, const ListProviderInventoryCandidatesRequest* req,
    ListProviderInventoryCandidatesResponse* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    CheckProvider(req->provider());
    // Only a preview: nothing is saved. The native ids shown here are what ImportProviderInventory
    // accepts.
    for (const auto& c : Candidates(req->provider())) *resp->add_candidates() = c;
  });
}

grpc::Status CatalogAdminImpl::ImportProviderInventory(grpc::ServerContext* ctx,
                                                       const ImportProviderInventoryRequest* req,
                                                       ImportProviderInventoryResponse* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    CheckProvider(req->provider());
    // Built once before the loop, since the list depends on the provider alone. The iterator found
    // below points into it, so it must outlive each pass.
    const auto candidates = Candidates(req->provider());
    for (const std::string& id : req->native_ids()) {
      auto it =
          std::find_if(candidates.begin(), candidates.end(),
                       [&](const ProviderInventoryCandidate& c) { return c.native_id() == id; });
      // An id that the provider does not report is refused, so an import cannot invent a host. An
      // empty list of ids imports nothing and succeeds.
      if (it == candidates.end()) {
        Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("{} has no host {}", req->provider(), id));
      }
      ProviderInventoryItem item;
      item.set_provider(req->provider());
      // Every candidate is a host, so the kind is fixed. Spec and region come from the candidate
      // and not from the request, which sends only a provider and ids.
      item.set_kind("dedicated-host");
      item.set_native_id(id);
      item.set_spec(it->spec());
      item.set_region(it->region());
      *item.mutable_discovered_at() = Now();
      *resp->add_items() = NewItem(item, "imported");
    }
  });
}

grpc::Status CatalogAdminImpl::ListProviderPoolPolicies(grpc::ServerContext* ctx,
                                                        const ListProviderPoolPoliciesRequest* req,
                                                        ListProviderPoolPoliciesResponse* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    for (ProviderPoolPolicy& p : All<ProviderPoolPolicy>(w_)) {
      // An empty provider in the request lists the policies of all providers.
      if (!req->provider().empty() && p.provider() != req->provider()) continue;
      // Counted anew for each answer, because items are added and retired after a policy was
      // saved. The fresh figure goes into the response only; nothing is written back.
      p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
      *resp->add_policies() = p;
    }
  });
}

grpc::Status CatalogAdminImpl::SetProviderPoolPolicy(grpc::ServerContext* ctx,
                                                     const SetProviderPoolPolicyRequest* req,
                                                     ProviderPoolPolicy* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    CheckProvider(req->provider());
    Require(req->kind(), "kind");
    // A max_available of 0 means no upper limit: min 5 with max 0 passes, min 5 with max 3 is
    // refused. A negative maximum fails too, as it lies below any allowed minimum.
    if (req->min_available() < 0 ||
        (req->max_available() != 0 && req->max_available() < req->min_available())) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             "min_available must be between 0 and max_available");
    }
    ProviderPoolPolicy p;
    wire::CopyCommonFields(*req, p);
    // The id is built from what the policy covers, so setting the same four parts again replaces
    // the policy instead of adding a second one. For example, sandbox-a, dedicated-host, 8c32g and
    // a-fra give sandbox-a/dedicated-host/8c32g/a-fra. An empty part leaves its slash in place.
    p.set_id(fmt::format("{}/{}/{}/{}", req->provider(), req->kind(), req->spec(), req->region()));
    // Reads provider, kind and region from p, so the copy above must already have filled them.
    p.set_available(CountItems(p.provider(), p.kind(), p.region(), true));
    SaveShared(w_, p);
    *resp = p;
  });
}

grpc::Status CatalogAdminImpl::ListProviderEntitlements(grpc::ServerContext* ctx,
                                                        const ListProviderEntitlementsRequest* req,
                                                        ListProviderEntitlementsResponse* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    for (ProviderEntitlement& e : All<ProviderEntitlement>(w_)) {
      // As with the pool policies, an empty provider matches every row.
      if (!req->provider().empty() && e.provider() != req->provider()) continue;
      // The false asks for claimed items, the opposite of the count used for pool policies. It is
      // worked out for the answer and not saved.
      e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
      *resp->add_entitlements() = e;
    }
  });
}

grpc::Status CatalogAdminImpl::SetProviderEntitlement(grpc::ServerContext* ctx,
                                                      const SetProviderEntitlementRequest* req,
                                                      ProviderEntitlement* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    CheckProvider(req->provider());
    Require(req->kind(), "kind");
    // Zero is allowed and records that nothing has been bought.
    if (req->purchased() < 0)
      Refuse(grpc::StatusCode::INVALID_ARGUMENT, "purchased must not be negative");
    ProviderEntitlement e;
    wire::CopyCommonFields(*req, e);
    // Three parts and no spec: one entitlement covers a kind in a region, and setting it again
    // overwrites the earlier row.
    e.set_id(fmt::format("{}/{}/{}", req->provider(), req->kind(), req->region()));
    e.set_allocated(CountItems(e.provider(), e.kind(), e.region(), false));
    SaveShared(w_, e);
    *resp = e;
  });
}

// Loads an action that may still change. Resolved and cancelled are final, so claiming, resolving
// and cancelling all pass through here and cannot reopen or finish an action twice.
ManualAction CatalogAdminImpl::Open(const std::string& id) {
  ManualAction a = LoadShared<ManualAction>(w_, id);
  if (a.status() == "resolved" || a.status() == "cancelled") {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("manual action {} is already {}", a.id(), a.status()));
  }
  return a;
}

// Resolving or cancelling needs the action unclaimed or claimed by the caller.
ManualAction CatalogAdminImpl::Held(const Caller& c, const std::string& id) {
  // Going through Open first matters: a finished action no longer has the status claimed, so the
  // check below would let it pass.
  ManualAction a = Open(id);
  if (a.status() == "claimed" && a.claimed_by() != Who(c)) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("manual action {} is claimed by {}; only the holder may finish it", a.id(),
                       a.claimed_by()));
  }
  return a;
}

// Gives an item its id, first state and timestamps, and saves it. The item is taken by value, so
// the caller's copy stays without an id and the returned one must be used. Both timestamps start
// out equal.
ProviderInventoryItem CatalogAdminImpl::NewItem(ProviderInventoryItem item,
                                                const std::string& how) {
  item.set_id(NewID<ProviderInventoryItem>(w_));
  item.set_state("available");
  // The origin, purchased or imported, is recorded only when the operator wrote no notes of their
  // own.
  if (item.notes().empty()) item.set_notes(how);
  *item.mutable_created_at() = Now();
  *item.mutable_updated_at() = item.created_at();
  SaveShared(w_, item);
  return item;
}

// Counts the items of a provider and kind that are not retired, either the unclaimed ones
// (available_only) or the claimed ones. With one free, one claimed and one retired item, true
// gives 1 and false gives 1.
int32_t CatalogAdminImpl::CountItems(const std::string& provider, const std::string& kind,
                                     const std::string& region, bool available_only) {
  int32_t n = 0;
  for (const ProviderInventoryItem& item : All<ProviderInventoryItem>(w_)) {
    // Provider and kind must match exactly, while an empty region matches items in every region.
    if (item.provider() != provider || item.kind() != kind ||
        (!region.empty() && item.region() != region) || item.state() == "retired") {
      continue;
    }
    // Whether an item is in use is read from claimed_by, not from its state. Each item passes
    // exactly one of these two filters, so the two counts never overlap.
    if (available_only && !item.claimed_by().empty()) continue;
    if (!available_only && item.claimed_by().empty()) continue;
    ++n;
  }
  return n;
}

// Builds the same three hosts for a provider on each call, which lets an import find the ids an
// earlier listing showed. Any name other than sandbox-a gets the sandbox-b values, so callers run
// CheckProvider first.
std::vector<ProviderInventoryCandidate> CatalogAdminImpl::Candidates(const std::string& provider) {
  std::vector<ProviderInventoryCandidate> out;
  for (int i = 1; i <= 3; ++i) {
    ProviderInventoryCandidate c;
    c.set_native_id(fmt::format("{}-host-{}", provider, i));
    c.set_name(fmt::format("host {}", i));
    c.set_hostname(fmt::format("h{}.{}.sandbox.localhost", i, provider));
    c.set_product("sandbox metal");
    // The third host is the large one. Its spec must agree with the vcpus and memory set below:
    // 16c64g goes with 16 and 65536, which is 64 times 1024.
    c.set_spec(i == 3 ? "16c64g" : "8c32g");
    c.set_site(provider == "sandbox-a" ? "a-fra-1" : "b-ams-1");
    c.set_region(provider == "sandbox-a" ? "a-fra" : "b-ams");
    // The prefix is a block reserved for documentation. The offsets keep the providers apart: the
    // last number runs from 11 to 13 for sandbox-a and from 21 to 23 for sandbox-b.
    c.set_address(fmt::format("198.51.100.{}", (provider == "sandbox-a" ? 10 : 20) + i));
    c.set_power_state("on");
    c.set_vcpus(i == 3 ? 16 : 8);
    c.set_memory_mb(i == 3 ? 65536 : 32768);
    out.push_back(c);
  }
  return out;
}

}  // namespace catalogadmin

// A manual action waiting for an operator: the simulated providers have no API to order a
// dedicated host.
void SeedManualActions(World& w) {
  // Each call adds one more action, since the id is new every time.
  orbelin::v1::ManualAction a;
  a.set_id(NewID<orbelin::v1::ManualAction>(w));
  a.set_provider("sandbox-b");
  a.set_resource_type("dedicated-host");
  // Candidates stops at host 3, so this host is not among those that can be imported.
  a.set_resource_id("sandbox-b-host-4");
  a.set_action("order");
  a.set_reason("sandbox-b has no API to order dedicated hosts");
  a.set_instructions(
      "Order one 8c32g host in b-ams from the provider's console, then resolve "
      "this action with its id.");
  // Queued is neither claimed nor final, so any operator can claim, resolve or cancel the action.
  a.set_status("queued");
  *a.mutable_created_at() = Now();
  SaveShared(w, a);
}

}  // namespace sandbox
