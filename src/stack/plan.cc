#include "stack/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "base/error.h"

namespace stack {
namespace {

namespace v1 = orbelin::v1;

constexpr int kKeysAndFirewalls = 0, kVolumes = 1, kInstances = 2, kAttachments = 3, kDeletions = 4;

// The resource of kind and name the stack owns, or null; throws for two that carry its mark.
// An unmarked one of the name is a refusal or, with --adopt, a change that marks it.
template <typename M>
const M* Owned(const std::vector<M>& existing, const std::string& stack, const char* kind,
               const std::string& name, int phase, const PlanOptions& o, Plan& plan) {
  const M* marked = nullptr;
  const M* unmarked = nullptr;
  for (const M& m : existing) {
    if (m.name() != name) continue;
    const auto tag = m.tags().find(kMarkTag);
    if (tag != m.tags().end() && tag->second == stack) {
      if (marked) {
        throw orbelin::Error(fmt::format("two {}s named {} carry the mark of stack {}: {} and {}",
                                         kind, name, stack, marked->id(), m.id()));
      }
      marked = &m;
    } else if (!unmarked) {
      unmarked = &m;
    }
  }
  if (marked || !unmarked) return marked;
  if (!o.adopt) {
    plan.refusals.push_back(
        fmt::format("{} {} exists ({}) without the mark of stack {}; give --adopt to take it on",
                    kind, name, unmarked->id(), stack));
    return unmarked;  // compared all the same, so the plan shows what adopting would change
  }
  plan.changes.push_back({Step::Adopt, kind, name, unmarked->id(), "adopt", phase});
  return unmarked;
}

void CannotInPlace(Plan& plan, const PlanOptions& o, const char* kind, const std::string& name,
                   const std::string& id, const std::string& what, int phase) {
  if (o.replace) {
    plan.changes.push_back({Step::Replace, kind, name, id, what, phase});
  } else {
    plan.refusals.push_back(
        fmt::format("{} {}: {} cannot be changed in place; give --replace", kind, name, what));
  }
}

std::string Arrow(const std::string& from, const std::string& to) {
  return fmt::format("{} \u2192 {}", from, to);
}

using RuleKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

std::multiset<RuleKey> Rules(const std::vector<Rule>& rules) {
  std::multiset<RuleKey> out;
  for (const Rule& r : rules) out.insert({r.direction, r.protocol, r.port, r.remote, r.action});
  return out;
}
std::multiset<RuleKey> Rules(const v1::Firewall& fw) {
  std::multiset<RuleKey> out;
  for (const v1::FirewallRule& r : fw.rules()) {
    out.insert({r.direction(), r.protocol(), r.port_range(), r.remote(), r.action()});
  }
  return out;
}

// The id of the stack's resource of a name, when it exists.
template <typename M>
std::string IdOf(const std::map<std::string, const M*>& owned, const std::string& name) {
  const auto it = owned.find(name);
  return it == owned.end() || it->second == nullptr ? "" : it->second->id();
}

template <typename M, typename Declared>
void Prune(const std::vector<M>& existing, const std::vector<Declared>& declared,
           const std::string& stack, const char* kind, Plan& plan) {
  for (const M& m : existing) {
    const auto tag = m.tags().find(kMarkTag);
    if (tag == m.tags().end() || tag->second != stack) continue;
    const bool kept = std::any_of(declared.begin(), declared.end(),
                                  [&](const Declared& d) { return d.name == m.name(); });
    if (!kept) plan.changes.push_back({Step::Delete, kind, m.name(), m.id(), "", kDeletions});
  }
}

}  // namespace

std::string Change::Line() const {
  switch (step) {
    case Step::Create:
      return fmt::format("+ {} {}{}", kind, name, detail.empty() ? "" : " " + detail);
    case Step::Delete:
      return fmt::format("- {} {}", kind, name);
    case Step::Replace:
      return fmt::format("-/+ {} {}: {}", kind, name, detail);
    case Step::Adopt:
    case Step::Change:
      break;
  }
  return fmt::format("~ {} {}: {}", kind, name, detail);
}

std::string Plan::Summary() const {
  int create = 0, change = 0, remove = 0;
  for (const Change& c : changes) {
    if (c.step == Step::Create) ++create;
    if (c.step == Step::Change || c.step == Step::Adopt || c.step == Step::Replace) ++change;
    if (c.step == Step::Delete) ++remove;
  }
  return fmt::format("{} to create, {} to change, {} to delete", create, change, remove);
}

Plan MakePlan(const File& f, const State& s, const PlanOptions& o) {
  Plan plan;
  std::map<std::string, const v1::SshKey*> keys;
  for (const auto& k : f.ssh_keys) {
    const v1::SshKey* have =
        Owned(s.ssh_keys, f.name, "ssh key", k.name, kKeysAndFirewalls, o, plan);
    keys[k.name] = have;
    if (!have) {
      plan.changes.push_back({Step::Create, "ssh key", k.name, "", "", kKeysAndFirewalls});
    } else if (have->public_key() != k.public_key && have->public_key() + "\n" != k.public_key) {
      CannotInPlace(plan, o, "ssh key", k.name, have->id(), "the public key", kKeysAndFirewalls);
    }
  }
  std::map<std::string, const v1::Firewall*> firewalls;
  for (const auto& fw : f.firewalls) {
    const v1::Firewall* have =
        Owned(s.firewalls, f.name, "firewall", fw.name, kKeysAndFirewalls, o, plan);
    firewalls[fw.name] = have;
    if (!have) {
      plan.changes.push_back({Step::Create, "firewall", fw.name, "",
                              fw.rules.empty() ? ""
                                               : fmt::format("({} rule{})", fw.rules.size(),
                                                             fw.rules.size() == 1 ? "" : "s"),
                              kKeysAndFirewalls});
    } else if (const auto has = Rules(*have), wants = Rules(fw.rules); has != wants) {
      std::vector<RuleKey> added, removed;
      std::set_difference(wants.begin(), wants.end(), has.begin(), has.end(),
                          std::back_inserter(added));
      std::set_difference(has.begin(), has.end(), wants.begin(), wants.end(),
                          std::back_inserter(removed));
      plan.changes.push_back(
          {Step::Change, "firewall", fw.name, have->id(),
           fmt::format("rules: {} added, {} removed", added.size(), removed.size()),
           kKeysAndFirewalls});
    }
  }
  std::map<std::string, const v1::Volume*> volumes;
  for (const auto& v : f.volumes) {
    const v1::Volume* have = Owned(s.volumes, f.name, "volume", v.name, kVolumes, o, plan);
    volumes[v.name] = have;
    if (!have) {
      plan.changes.push_back(
          {Step::Create, "volume", v.name, "", fmt::format("({} GB)", v.size_gb), kVolumes});
      continue;
    }
    if (!v.type.empty() && v.type != have->type()) {
      CannotInPlace(plan, o, "volume", v.name, have->id(), "type " + Arrow(have->type(), v.type),
                    kVolumes);
    }
    if (v.size_gb > have->size_gb()) {
      plan.changes.push_back(
          {Step::Change, "volume", v.name, have->id(),
           "size " + Arrow(std::to_string(have->size_gb()), std::to_string(v.size_gb)), kVolumes});
    } else if (v.size_gb < have->size_gb()) {
      CannotInPlace(plan, o, "volume", v.name, have->id(),
                    "size " + Arrow(std::to_string(have->size_gb()), std::to_string(v.size_gb)),
                    kVolumes);
    }
  }
  for (const auto& in : f.instances) {
    const v1::Instance* have = Owned(s.instances, f.name, "instance", in.name, kInstances, o, plan);
    if (!have) {
      plan.changes.push_back({Step::Create, "instance", in.name, "",
                              fmt::format("({}, {})", in.type, in.image), kInstances});
    } else {
      if (!in.type.empty() && in.type != have->instance_type()) {
        plan.changes.push_back({Step::Change, "instance", in.name, have->id(),
                                "type " + Arrow(have->instance_type(), in.type), kInstances});
      }
      for (const auto& [what, declared, actual] :
           {std::tuple{"image", in.image, have->image()},
            std::tuple{"region", in.region, have->region()}}) {
        if (!declared.empty() && declared != actual) {
          CannotInPlace(plan, o, "instance", in.name, have->id(),
                        std::string(what) + " " + Arrow(actual, declared), kInstances);
        }
      }
      std::set<std::string> want_keys;
      for (const auto& k : in.ssh_keys) want_keys.insert(IdOf(keys, k));
      const std::set<std::string> has_keys(have->ssh_keys().begin(), have->ssh_keys().end());
      if (want_keys != has_keys) {
        CannotInPlace(plan, o, "instance", in.name, have->id(), "its SSH keys", kInstances);
      }
    }
    // Attachments: what the file names and the instance (new or not) lacks. A new instance
    // takes its firewalls in the create request.
    for (const auto& fw : in.firewalls) {
      if (!have) break;
      const std::string id = IdOf(firewalls, fw);
      const auto& guards = have->security_groups();
      if (!id.empty() && std::find(guards.begin(), guards.end(), id) != guards.end()) continue;
      plan.changes.push_back(
          {Step::Change, "instance", in.name, have->id(), "attach firewall " + fw, kAttachments});
    }
    for (const auto& v : in.volumes) {
      const auto it = volumes.find(v);
      const v1::Volume* vol = it == volumes.end() ? nullptr : it->second;
      if (have && vol && vol->attached_to() == have->id()) continue;
      plan.changes.push_back({Step::Change, "instance", in.name, have ? have->id() : "",
                              "attach volume " + v, kAttachments});
    }
    if (in.floating_ip && (!have || have->public_ip().empty())) {
      plan.changes.push_back({Step::Change, "instance", in.name, have ? have->id() : "",
                              "a new floating IP", kAttachments});
    }
  }
  for (const auto& ip : f.floating_ips) {
    if (!Owned(s.floating_ips, f.name, "floating IP", ip.name, kAttachments, o, plan)) {
      plan.changes.push_back({Step::Create, "floating IP", ip.name, "", "", kAttachments});
    }
  }
  if (o.prune) {
    // What depends on the others goes first: instances, then their disks and addresses, then
    // firewalls and keys.
    Prune(s.instances, f.instances, f.name, "instance", plan);
    Prune(s.volumes, f.volumes, f.name, "volume", plan);
    Prune(s.floating_ips, f.floating_ips, f.name, "floating IP", plan);
    Prune(s.firewalls, f.firewalls, f.name, "firewall", plan);
    Prune(s.ssh_keys, f.ssh_keys, f.name, "ssh key", plan);
  }
  std::stable_sort(plan.changes.begin(), plan.changes.end(),
                   [](const Change& a, const Change& b) { return a.phase < b.phase; });
  return plan;
}

}  // namespace stack
