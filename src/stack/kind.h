// The kinds of resource a stack declares, one row each: the word the plan and its messages use,
// the phase its creates run in and the one its deletions run in, and whether --adopt can mark
// an unmarked one (the API changes the tags of instances alone). A new kind is one row here,
// its reader and planner lines, and one implementation of the executor's per-kind interface.
#pragma once

#include <string>
#include <string_view>

namespace stack {

enum class Kind { SshKey, Firewall, Volume, Instance, FloatingIp };

// The order a plan's changes are made in: keys and firewalls, then volumes, then instances,
// then attachments and addresses, then deletions (instances first).
enum Phase : int {
  kKeysAndFirewalls,
  kVolumes,
  kInstances,
  kAttachments,
  kDeleteInstances,
  kDeletions,
};

struct KindRow {
  Kind kind;
  const char* word;  // "ssh key": in plan lines, messages and the JSON's "kind"
  Phase phase;       // of its creates and in-place changes
  Phase deletion;    // of its deletions
  bool adoptable;
};

inline constexpr KindRow kKinds[] = {
    {Kind::SshKey, "ssh key", kKeysAndFirewalls, kDeletions, false},
    {Kind::Firewall, "firewall", kKeysAndFirewalls, kDeletions, false},
    {Kind::Volume, "volume", kVolumes, kDeletions, false},
    {Kind::Instance, "instance", kInstances, kDeleteInstances, true},
    {Kind::FloatingIp, "floating IP", kAttachments, kDeletions, false},
};

constexpr const KindRow& RowOf(Kind k) {
  for (const KindRow& row : kKinds) {
    if (row.kind == k) return row;
  }
  return kKinds[0];  // not reached: every kind has its row
}
constexpr const char* Word(Kind k) { return RowOf(k).word; }

// What a stack's resources are called in a key: "instance/web-1".
inline std::string KeyOf(Kind kind, const std::string& name) {
  return std::string(Word(kind)) + "/" + name;
}

}  // namespace stack
