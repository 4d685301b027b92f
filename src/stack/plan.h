// The plan of a stack: what exists in the app (as the lists return it) held against the file,
// kind by kind and name by name, among the resources that carry the stack's mark. Pure: no
// call is made here; the executor that applies a plan is the only part that calls.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "stack/file.h"
#include "stack/kind.h"

namespace stack {

// What exists in the app.
struct State {
  std::vector<orbelin::v1::SshKey> ssh_keys;
  std::vector<orbelin::v1::Firewall> firewalls;
  std::vector<orbelin::v1::Volume> volumes;
  std::vector<orbelin::v1::Instance> instances;
  std::vector<orbelin::v1::FloatingIp> floating_ips;
};

// An output of the stack as it stands: a list for a reference alone that names instances with
// a * (web-*), else text with each reference's value in place (a * one's joined by commas). An
// instance the stack has not made yet gives empty values.
struct OutputValue {
  std::string name;
  bool list = false;
  std::vector<std::string> items;
  std::string text;
};
std::vector<OutputValue> Outputs(const File& f, const State& s);

struct PlanOptions {
  bool prune = false;    // delete what carries the mark and the file no longer declares
  bool adopt = false;    // mark an unmarked resource of a declared name and take it on
  bool replace = false;  // make a change the contract cannot make in place by a new resource
};

enum class Step { Create, Adopt, Change, Replace, Delete };

// What the executor does for a change.
enum class Act {
  Create,          // make the file's resource
  Mark,            // --adopt: give an unmarked instance the mark (and the file's tags)
  Tags,            // give an instance the file's tags
  Rules,           // set a firewall's rules to the file's
  Modify,          // a volume's bigger size or other type
  Resize,          // an instance's type
  AttachFirewall,  // other: the firewall's name in the file
  AttachVolume,    // other: the volume's name in the file
  NewAddress,      // allocate a floating IP for the instance and associate it
  Associate,       // other: the id of the instance's own floating IP, to associate again
  Replace,         // delete the resource, then make the file's
  Delete,
};

// One change, in the order apply makes them: keys and firewalls, then volumes, then instances,
// then attachments and addresses, then deletions (instances first).
struct Change {
  Step step;
  Kind kind = Kind::SshKey;
  std::string name;    // in the file (or, for a deletion, the resource's)
  std::string id;      // the existing resource's; empty for a create
  std::string detail;  // "(c1.small, alpine-3.20)", "size 10 → 20", "attach volume data-1"
  int phase = 0;
  Act act = Act::Create;
  std::string other;
  // What an in-place change changes, field by field: {"size", "10", "20"}.
  struct Field {
    std::string name, before, after;
  };
  std::vector<Field> fields;
  // What an instance costs a month before and after the change, in currency, from the
  // catalog (Priced); negative: no price known (or none before a create, after a delete).
  double monthly_before = -1, monthly_after = -1;
  std::string currency;
  bool priced = false;  // the change concerns a priced kind (an instance)
  // "+ instance web-1 (c1.small, alpine-3.20)", "~ volume data-1: size 10 → 20",
  // "- firewall old".
  std::string Line() const;
  // "instance/web-1": what the change is about, as the executor tracks it.
  std::string Key() const { return KeyOf(kind, name); }
};

// An instance type's price a month in its currency: the catalog's monthly price, else 730
// hours at its hourly one.
struct Price {
  double monthly = 0;
  std::string currency;
};
// By (region, type).
using Prices = std::map<std::pair<std::string, std::string>, Price>;
// What the stack's instances cost a month now and once the plan is applied, by currency (never
// converted).
struct Cost {
  std::map<std::string, double> before, after;
  bool Empty() const { return before.empty() && after.empty(); }
};
// Sets each instance change's prices, and returns the stack's monthly cost before and after.
Cost Priced(std::vector<Change>& changes, const File& f, const State& s, const std::string& stack,
            const Prices& prices);
// "(7.30 EUR/month)", "(-7.30 EUR/month)", "(7.30 → 14.60 EUR/month)", "(no price)"; empty for
// a change of no priced kind.
std::string PriceNote(const Change& c);
// "monthly: 28.50 EUR → 38.00 EUR (+9.50)", currencies side by side; empty for none.
std::string CostLine(const Cost& cost);

struct Plan {
  std::vector<Change> changes;
  // What the options do not allow: a resource of a declared name without the mark (without
  // --adopt), a change that cannot be made in place (without --replace). A plan with any is
  // refused by apply.
  std::vector<std::string> refusals;
  // What carries the mark and the file no longer declares, without --prune: listed, not
  // deleted (with --prune they are deletions among the changes).
  std::vector<Change> not_in_file;
  // The ids of the resources the stack has, by Key(): what a later change refers to.
  std::map<std::string, std::string> ids;
  // "3 to create, 1 to change, 0 to delete", and ", 1 not in the file" when some are.
  // "4 to create, 2 to change, 0 to delete"; more_changes: changes made outside the plan's
  // own (the services a stack deploys).
  std::string Summary(size_t more_changes = 0) const;
  // How many changes of each step: create, change (adopt and replace included), delete.
  int Count(Step step) const;
};

// "! instance web-3 (i-3): not in the file; --prune deletes it".
std::string NotInFileLine(const Change& c);

// Whether a resource carries the mark of stack.
template <typename M>
bool Carries(const M& m, const std::string& stack) {
  const auto tag = m.tags().find(kMarkTag);
  return tag != m.tags().end() && tag->second == stack;
}

// The order resources were made in: the service's creation time, then the lower id ("key-9"
// before "key-10"). Compare two with <.
inline auto CreationOrder(int64_t seconds, int32_t nanos, const std::string& id) {
  return std::tuple(seconds, nanos, id.size(), id);
}
template <typename M>
auto CreationOrder(const M& m) {
  return CreationOrder(m.created_at().seconds(), m.created_at().nanos(), m.id());
}

// Of two resources of one kind and name that carry the mark, the older is the stack's and the
// newer a deletion ("- instance web-1 (i-4, a second of i-2)"), or a refusal when something is
// attached to it.
Plan MakePlan(const File& file, const State& state, const PlanOptions& options);

// Everything that carries the stack's mark, to delete in reverse dependency order.
Plan DestroyPlan(const std::string& stack, const State& state);

// The resources of state that carry the stack's mark, in dependency order.
struct Member {
  Kind kind;
  std::string name, id, state;  // state: the resource's, "" for kinds without one
  // Where it is reached: an instance's private and public addresses, a floating IP's address.
  std::string private_ip, public_ip, address;
};
std::vector<Member> Members(const std::string& stack, const State& state);

}  // namespace stack
