// The plan of a stack: what exists in the app (as the lists return it) held against the file,
// kind by kind and name by name, among the resources that carry the stack's mark. Pure: no
// call is made here; the executor that applies a plan is the only part that calls.
#pragma once

#include <string>
#include <vector>

#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "stack/file.h"

namespace stack {

// The tag every resource a stack makes carries, its value the stack's name. Every kind a stack
// declares has tags in the contract.
inline constexpr const char* kMarkTag = "orbelin-stack";

// What exists in the app.
struct State {
  std::vector<orbelin::v1::SshKey> ssh_keys;
  std::vector<orbelin::v1::Firewall> firewalls;
  std::vector<orbelin::v1::Volume> volumes;
  std::vector<orbelin::v1::Instance> instances;
  std::vector<orbelin::v1::FloatingIp> floating_ips;
};

struct PlanOptions {
  bool prune = false;    // delete what carries the mark and the file no longer declares
  bool adopt = false;    // mark an unmarked resource of a declared name and take it on
  bool replace = false;  // make a change the contract cannot make in place by a new resource
};

enum class Step { Create, Adopt, Change, Replace, Delete };

// One change, in the order apply makes them: keys and firewalls, then volumes, then instances,
// then attachments and addresses, then deletions (instances first).
struct Change {
  Step step;
  std::string kind;    // "ssh key", "firewall", "volume", "instance", "floating IP"
  std::string name;    // in the file (or, for a deletion, the resource's)
  std::string id;      // the existing resource's; empty for a create
  std::string detail;  // "(c1.small, alpine-3.20)", "size 10 → 20", "attach volume data-1"
  int phase = 0;
  // "+ instance web-1 (c1.small, alpine-3.20)", "~ volume data-1: size 10 → 20",
  // "- firewall old".
  std::string Line() const;
};

struct Plan {
  std::vector<Change> changes;
  // What the options do not allow: a resource of a declared name without the mark (without
  // --adopt), a change that cannot be made in place (without --replace). A plan with any is
  // refused by apply.
  std::vector<std::string> refusals;
  // "3 to create, 1 to change, 0 to delete".
  std::string Summary() const;
};

// Throws orbelin::Error when two resources of one kind and name carry the mark (naming ids).
Plan MakePlan(const File& file, const State& state, const PlanOptions& options);

}  // namespace stack
