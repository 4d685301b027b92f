// admin inventory, pool-policy and entitlement: the machines bought from providers, how many
// each pool keeps free, and what the contracts allow.
#include "cmd/admin/admin.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;

namespace {

// One row format for both list and import, which answer with the same item type. spec and region
// go through dash because they may be empty: purchase does not require them.
std::string itemRow(const ProviderInventoryItem& i) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", i.id(), i.provider(), i.kind(),
                     i.native_id(), dash(i.spec()), dash(i.region()), i.state(),
                     dash(i.claimed_by()));
}
// Eight headings for the eight fields of itemRow, in the same order; a change to one needs the
// same change in the other.
constexpr const char* kItemHeader =
    "ID\tPROVIDER\tKIND\tNATIVE_ID\tSPEC\tREGION\tSTATE\tCLAIMED_BY\n";

}  // namespace

std::unique_ptr<Command> adminInventoryCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List the provider inventory");
  {
    auto& f = list->Flags();
    auto* provider = f.String("provider", "", "filter by provider");
    auto* kind = f.String("kind", "", "filter by kind");
    auto* state = f.String("state", "", "filter by state");
    // The filters go out as typed, and a flag left out goes out as an empty string; the selection
    // itself is left to the server.
    admin::listTable(
        app, *list, &Admin::ListProviderInventory,
        [=](const Args&) {
          ListProviderInventoryRequest r;
          r.set_provider(*provider);
          r.set_kind(*kind);
          r.set_state(*state);
          return r;
        },
        kItemHeader,
        [](const ListProviderInventoryResponse& r) -> const auto& { return r.items(); }, itemRow);
  }
  cmds.push_back(std::move(list));

  auto purchase = newCmd("purchase", "Record a machine bought from a provider");
  {
    auto& f = purchase->Flags();
    auto* provider = f.String("provider", "", "provider (required)");
    auto* kind = f.String("kind", "", "kind of item, e.g. server (required)");
    auto* native_id = f.String("native-id", "", "the provider's id of the item (required)");
    auto* spec = f.String("spec", "", "instance type or spec it serves");
    auto* region = f.String("region", "", "region");
    auto* meta = f.StringArray("meta", {}, "meta k=v (repeatable)");
    // Whole cents, sent without conversion: a price of 49.90 is --cost-cents 4990. The currency is
    // a flag of its own and is not required along with a cost.
    auto* cost = f.Int32("cost-cents", 0, "price in cents");
    auto* currency = f.String("currency", "", "currency of the price, e.g. EUR");
    auto* notes = f.String("notes", "", "notes");
    // The other flags may be left out and are then sent as their defaults, a cost of 0 included.
    for (const char* required : {"provider", "kind", "native-id"}) {
      purchase->MarkFlagRequired(required);
    }
    admin::saveRecord(app, *purchase, &Admin::RecordProviderPurchase, "recorded", [=](const Args&) {
      RecordProviderPurchaseRequest r;
      r.set_provider(*provider);
      r.set_kind(*kind);
      r.set_native_id(*native_id);
      r.set_spec(*spec);
      r.set_region(*region);
      // putPairs writes straight into the request's own map, which mutable_meta() hands out for
      // changing; meta() would give a const view. Each --meta is one k=v pair, such as rack=7.
      putPairs(*meta, "meta", *r.mutable_meta());
      r.set_cost_cents(*cost);
      r.set_currency(*currency);
      r.set_notes(*notes);
      return r;
    });
  }
  cmds.push_back(std::move(purchase));

  auto retire = newCmd("retire <id>", "Retire an inventory item", ExactArgs(1));
  {
    auto* notes = retire->Flags().String("notes", "", "why it goes");
    // Goes through saveRecord and not deleteById, as there is a note to send along with the id.
    // The note is empty when left out.
    admin::saveRecord(app, *retire, &Admin::RetireInventoryItem, "retired", [=](const Args& a) {
      RetireInventoryItemRequest r;
      r.set_id(a[0]);
      r.set_notes(*notes);
      return r;
    });
  }
  cmds.push_back(std::move(retire));

  auto candidates = newCmd("candidates", "List a provider's machines not yet in the inventory");
  {
    auto* provider = candidates->Flags().String("provider", "", "provider (required)");
    candidates->MarkFlagRequired("provider");
    // First half of a pair: the NATIVE_ID column printed here is what import takes in --native-id.
    // Texts that may be empty go through dash, while vcpus and memory_mb are numbers printed as
    // they are, so one that was not set shows as 0.
    admin::listTable(
        app, *candidates, &Admin::ListProviderInventoryCandidates,
        [=](const Args&) {
          ListProviderInventoryCandidatesRequest r;
          r.set_provider(*provider);
          return r;
        },
        "NATIVE_ID\tNAME\tSPEC\tREGION\tADDRESS\tPOWER\tVCPUS\tMEMORY_MB\n",
        [](const ListProviderInventoryCandidatesResponse& r) -> const auto& {
          return r.candidates();
        },
        [](const ProviderInventoryCandidate& c) {
          return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.native_id(), dash(c.name()),
                             dash(c.spec()), dash(c.region()), dash(c.address()),
                             dash(c.power_state()), c.vcpus(), c.memory_mb());
        });
  }
  cmds.push_back(std::move(candidates));

  auto import = newCmd("import", "Take a provider's machines into the inventory");
  {
    auto* provider = import->Flags().String("provider", "", "provider (required)");
    auto* ids =
        import->Flags().StringSlice("native-id", {}, "the provider's ids to import (required)");
    import->MarkFlagRequired("provider");
    import->MarkFlagRequired("native-id");
    // A write that prints like a list: the answer carries inventory items, so the table of list is
    // reused, and its ID column gives the ids that retire takes.
    admin::listTable(
        app, *import, &Admin::ImportProviderInventory,
        [=](const Args&) {
          ImportProviderInventoryRequest r;
          r.set_provider(*provider);
          // The ids travel in one request, in the order typed, however many machines are named.
          for (const std::string& id : *ids) r.add_native_ids(id);
          return r;
        },
        kItemHeader,
        [](const ImportProviderInventoryResponse& r) -> const auto& { return r.items(); }, itemRow);
  }
  cmds.push_back(std::move(import));

  return newGroup("inventory", "Manage the machines bought from providers", {}, std::move(cmds));
}

std::unique_ptr<Command> adminPoolPolicyCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // Nine fields for the nine headings passed to listTable below. The order has to match, as the
  // heading is a separate string.
  const auto row = [](const ProviderPoolPolicy& p) {
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.id(), p.provider(), p.kind(),
                       dash(p.spec()), dash(p.region()), p.min_available(), p.max_available(),
                       p.available(), yesNo(p.enabled()));
  };

  auto list = newCmd("list", "List the pool policies");
  {
    auto* provider = list->Flags().String("provider", "", "filter by provider");
    admin::listTable(
        app, *list, &Admin::ListProviderPoolPolicies,
        [=](const Args&) {
          ListProviderPoolPoliciesRequest r;
          r.set_provider(*provider);
          return r;
        },
        "ID\tPROVIDER\tKIND\tSPEC\tREGION\tMIN\tMAX\tAVAILABLE\tENABLED\n",
        [](const ListProviderPoolPoliciesResponse& r) -> const auto& { return r.policies(); }, row);
  }
  cmds.push_back(std::move(list));

  // The policy of one provider, kind, spec and region: created or replaced as a whole.
  auto set = newCmd("set", "Set how many machines a pool keeps available");
  {
    auto& f = set->Flags();
    auto* provider = f.String("provider", "", "provider (required)");
    auto* kind = f.String("kind", "", "kind of item (required)");
    auto* spec = f.String("spec", "", "instance type or spec");
    auto* region = f.String("region", "", "region");
    auto* min = f.Int32("min", 0, "machines to keep available at least");
    // The default 0 also switches off the comparison with --min in the check below.
    auto* max = f.Int32("max", 0, "machines to keep available at most");
    // As the policy is replaced as a whole, a flag left out resets its field: running set again on
    // a disabled policy without --enabled=false sends enabled true.
    auto* enabled = f.Bool("enabled", true, "whether the policy acts");
    set->MarkFlagRequired("provider");
    set->MarkFlagRequired("kind");
    admin::saveRecord(app, *set, &Admin::SetProviderPoolPolicy, "set", [=](const Args&) {
      // A max of 0 is exempt from the comparison, so --min 3 alone passes with min 3 and max 0.
      // --min 3 --max 2 is refused, --min 2 --max 2 passes, and a negative value in either is
      // refused. The test comes before the request is built, so a refused policy is not sent.
      if (*min < 0 || *max < 0 || (*max > 0 && *max < *min)) {
        throw orbelin::Error("--min and --max must be at least 0, and --max at least --min");
      }
      SetProviderPoolPolicyRequest r;
      // These four fields together pick the policy, so giving another --region addresses a
      // different policy rather than moving this one.
      r.set_provider(*provider);
      r.set_kind(*kind);
      r.set_spec(*spec);
      r.set_region(*region);
      r.set_min_available(*min);
      r.set_max_available(*max);
      r.set_enabled(*enabled);
      return r;
    });
  }
  cmds.push_back(std::move(set));

  return newGroup("pool-policy", "Manage how many machines provider pools keep available",
                  {"pool-policies"}, std::move(cmds));
}

std::unique_ptr<Command> adminEntitlementCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List the provider entitlements");
  {
    auto* provider = list->Flags().String("provider", "", "filter by provider");
    admin::listTable(
        app, *list, &Admin::ListProviderEntitlements,
        [=](const Args&) {
          ListProviderEntitlementsRequest r;
          r.set_provider(*provider);
          return r;
        },
        "ID\tPROVIDER\tKIND\tREGION\tPURCHASED\tALLOCATED\tNOTES\n",
        [](const ListProviderEntitlementsResponse& r) -> const auto& { return r.entitlements(); },
        [](const ProviderEntitlement& e) {
          // An empty region would leave a gap in the middle of the row, so it goes through dash;
          // notes come last and are printed as they are.
          return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", e.id(), e.provider(), e.kind(),
                             dash(e.region()), e.purchased(), e.allocated(), e.notes());
        });
  }
  cmds.push_back(std::move(list));

  auto set = newCmd("set", "Set how many of a kind a provider contract allows");
  {
    auto& f = set->Flags();
    auto* provider = f.String("provider", "", "provider (required)");
    auto* kind = f.String("kind", "", "kind of item (required)");
    auto* region = f.String("region", "", "region");
    // 0 is the default and passes the check below, so a set without --purchased sends 0 and does
    // not look up the earlier number.
    auto* purchased = f.Int32("purchased", 0, "how many were bought");
    auto* notes = f.String("notes", "", "notes");
    set->MarkFlagRequired("provider");
    set->MarkFlagRequired("kind");
    admin::saveRecord(app, *set, &Admin::SetProviderEntitlement, "set", [=](const Args&) {
      // Int32 is signed, so -1 parses as a number and has to be refused here; 0 is allowed.
      if (*purchased < 0) throw orbelin::Error("--purchased must be at least 0");
      // The allocated number that list prints is not filled in here, and this command has no flag
      // for it.
      SetProviderEntitlementRequest r;
      r.set_provider(*provider);
      r.set_kind(*kind);
      r.set_region(*region);
      r.set_purchased(*purchased);
      r.set_notes(*notes);
      return r;
    });
  }
  cmds.push_back(std::move(set));

  return newGroup("entitlement", "Manage what provider contracts allow", {"entitlements"},
                  std::move(cmds));
}

}  // namespace cmd
