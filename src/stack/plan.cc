/*
 * Compares what a stack file declares with the resources the service reports, and turns the
 * difference into an ordered list of changes and refusals, which can then be priced and put into
 * words. Ownership rests on the stack's mark: each declared name is matched to an existing
 * resource first, and the match is kept by name. Instances are compared after the keys, firewalls
 * and volumes they refer to, so they can tell a ready one from one still to be made. Deletions are
 * gathered last, and the whole list is then sorted by phase. Output values and member listings are
 * read from the same state.
 */
#include "stack/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "text/controls.h"
#include "wire/columns.h"

namespace stack {
namespace {

namespace v1 = orbelin::v1;

// A name or id from the service inside a message: one line, no controls.
std::string Shown(const std::string& s) { return text::EscapeControls(text::EscapeLineBreaks(s)); }

// The resource of kind and name the stack owns, or null. Of two or more that carry its mark
// (two applies at once, a copy made by hand), the oldest is the stack's and each newer one a
// deletion, unless something is attached to it (attached says what): then a refusal naming
// both. An unmarked one of the name is a refusal or, with --adopt, a change that marks it. The
// id of what it returns goes into plan.ids, for the changes that refer to it.
template <typename M>
const M* Owned(const std::vector<M>& existing, const std::string& stack, Kind kind,
               const std::string& name, int phase, const PlanOptions& o, Plan& plan,
               const std::function<std::string(const M&)>& attached = nullptr) {
  std::vector<const M*> marked;
  const M* unmarked = nullptr;
  for (const M& m : existing) {
    if (m.name() != name) continue;
    if (Carries(m, stack)) {
      marked.push_back(&m);
    } else if (!unmarked) {
      // Only the first unmarked resource of the name is remembered; it matters only when no marked
      // one turns up.
      unmarked = &m;
    }
  }
  // Oldest first, so that marked[0] is the one the stack keeps; equal creation orders stay as the
  // service listed them.
  std::stable_sort(marked.begin(), marked.end(),
                   [](const M* a, const M* b) { return CreationOrder(*a) < CreationOrder(*b); });
  // Starts at 1 because marked[0] is kept. With three marked resources the second and third are
  // each judged on their own: one may be deleted while the other is refused.
  for (size_t i = 1; i < marked.size(); ++i) {
    const M& newer = *marked[i];
    const std::string held = attached ? attached(newer) : "";
    if (!held.empty()) {
      plan.refusals.push_back(fmt::format(
          "two {}s named {} carry the mark of stack {}: {} and {}, and {} has {}; remove one by "
          "hand",
          Word(kind), Shown(name), Shown(stack), Shown(marked[0]->id()), Shown(newer.id()),
          Shown(newer.id()), held));
      continue;
    }
    // The deletion phase comes from the kind's row and not from the phase argument, which is that
    // of creates and changes. This deletion does not depend on --prune.
    plan.changes.push_back({Step::Delete, kind, name, newer.id(),
                            fmt::format("({}, a second of {})", newer.id(), marked[0]->id()),
                            RowOf(kind).deletion, Act::Delete});
  }
  const M* own = marked.empty() ? nullptr : marked[0];
  if (own) plan.ids[KeyOf(kind, name)] = own->id();
  // A marked resource wins over an unmarked one of the same name, which is then ignored. Null
  // comes back only when neither exists, and the caller reads that as a create.
  if (own || !unmarked) return own;
  plan.ids[KeyOf(kind, name)] = unmarked->id();
  // Another stack's resource is never taken on: the two would fight over it.
  if (const auto other = unmarked->tags().find(kMarkTag); other != unmarked->tags().end()) {
    plan.refusals.push_back(
        fmt::format("{} {} exists ({}) with the mark of stack {}; it is not "
                    "this stack's to take on; rename it in the file",
                    Word(kind), name, unmarked->id(), other->second));
    return unmarked;
  }
  if (!o.adopt) {
    plan.refusals.push_back(
        fmt::format("{} {} exists ({}) without the mark of stack {}; give --adopt to take it on",
                    Word(kind), name, unmarked->id(), stack));
    return unmarked;  // compared all the same, so the plan shows what adopting would change
  }
  // Of the kinds a stack declares, the API changes the tags of instances alone.
  if (!RowOf(kind).adoptable) {
    plan.refusals.push_back(fmt::format(
        "{} {} exists ({}) without the mark of stack {}, and --adopt cannot mark it: the API "
        "changes the tags of instances only; rename or remove it",
        Word(kind), name, unmarked->id(), stack));
    return unmarked;
  }
  // Reached only with --adopt and an adoptable kind. The caller still compares what is returned,
  // so an adopted instance can get further changes in the same plan.
  plan.changes.push_back({Step::Adopt, kind, name, unmarked->id(), "adopt", phase, Act::Mark});
  return unmarked;
}

std::string Arrow(const std::string& from, const std::string& to) {
  return fmt::format("{} \u2192 {}", from, to);
}

using RuleKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// A multiset, so the order of rules does not matter but repeats do: a rule listed twice differs
// from the same rule listed once. Both overloads must fill the tuple in the same field order, or
// equal rules would compare as different.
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
  // An unknown name and a null entry both give "". A null entry is a resource to be created or
  // replaced, so it has no id yet.
  const auto it = owned.find(name);
  return it == owned.end() || it->second == nullptr ? "" : it->second->id();
}

// Appends a deletion for every resource that carries the stack's mark and whose name is not
// declared. Names alone are compared, so Declared needs nothing but a name, and an empty declared
// list removes all the stack has of that kind. The prune option is not looked at here; MakePlan
// sorts the result out afterwards.
template <typename M, typename Declared>
void Prune(const std::vector<M>& existing, const std::vector<Declared>& declared,
           const std::string& stack, Kind kind, int phase, Plan& plan) {
  std::vector<const M*> gone;
  for (const M& m : existing) {
    if (!Carries(m, stack)) continue;
    const bool kept = std::any_of(declared.begin(), declared.end(),
                                  [&](const Declared& d) { return d.name == m.name(); });
    if (!kept) gone.push_back(&m);
  }
  // Ordered by name so that the plan reads the same whatever order the service lists things in.
  std::stable_sort(gone.begin(), gone.end(),
                   [](const M* a, const M* b) { return a->name() < b->name(); });
  for (const M* m : gone) {
    plan.changes.push_back({Step::Delete, kind, m->name(), m->id(), "", phase, Act::Delete});
  }
}

}  // namespace

// One plan line per change, led by its sign. A create reads "+ volume data (10 GB)", a replacement
// "-/+ volume data: size 20 → 10 GB". Creates and deletes may have no detail, so their separating
// space is added only when there is one.
std::string Change::Line() const {
  switch (step) {
    case Step::Create:
      return fmt::format("+ {} {}{}", Word(kind), name, detail.empty() ? "" : " " + detail);
    case Step::Delete:
      return fmt::format("- {} {}{}", Word(kind), name, detail.empty() ? "" : " " + detail);
    case Step::Replace:
      return fmt::format("-/+ {} {}: {}", Word(kind), name, detail);
    case Step::Adopt:
    case Step::Change:
      break;
  }
  // Adoptions and in-place changes share this form.
  return fmt::format("~ {} {}: {}", Word(kind), name, detail);
}

// more_changes is added to the plan's own changes: 2 here and 1 from the caller read "3 to
// change". The last part appears only when something was left out of the deletions.
std::string Plan::Summary(size_t more_changes) const {
  return fmt::format(
      "{} to create, {} to change, {} to delete{}", Count(Step::Create),
      static_cast<size_t>(Count(Step::Change)) + more_changes, Count(Step::Delete),
      not_in_file.empty() ? "" : fmt::format(", {} not in the file", not_in_file.size()));
}

std::string NotInFileLine(const Change& c) {
  return fmt::format("! {} {} ({}): not in the file; --prune deletes it", Word(c.kind), c.name,
                     c.id);
}

// Adoptions and replacements count as changes, so a replacement is neither a create nor a delete
// in the summary, and asking for Step::Adopt or Step::Replace itself gives 0.
int Plan::Count(Step step) const {
  int n = 0;
  for (const Change& c : changes) {
    const Step counted = c.step == Step::Adopt || c.step == Step::Replace ? Step::Change : c.step;
    if (counted == step) ++n;
  }
  return n;
}

namespace {

// The instances that use a key (keys) or firewall, as a refusal says it; "" when none does.
std::string UsedBy(const State& s, const std::string& id, bool keys) {
  std::string users;
  for (const v1::Instance& in : s.instances) {
    // The instance refers to both by id, so one loop serves keys and firewalls.
    const auto& refs = keys ? in.ssh_keys() : in.security_groups();
    if (std::find(refs.begin(), refs.end(), id) != refs.end()) {
      users += (users.empty() ? "" : ", ") + Shown(in.id());
    }
  }
  return users.empty() ? "" : "instances using it (" + users + ")";
}

// What is attached to an instance, as a refusal says it; "" when nothing is.
std::string AttachedTo(const State& s, const std::string& id) {
  std::string held;
  for (const v1::Volume& v : s.volumes) {
    if (v.attached_to() == id) held += (held.empty() ? "" : ", ") + ("volume " + Shown(v.id()));
  }
  for (const v1::FloatingIp& ip : s.floating_ips) {
    if (ip.attached_to() == id) {
      held += (held.empty() ? "" : ", ") + ("floating IP " + Shown(ip.id()));
    }
  }
  return held.empty() ? "" : held + " attached";
}

// An empty id is turned away first, because an unattached volume has an empty attached_to and must
// not count as held by anything.
const v1::Instance* InstanceWithId(const State& s, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const v1::Instance& in : s.instances) {
    if (in.id() == id) return &in;
  }
  return nullptr;
}

// The address the stack allocated for the instance of that name (kAddressTag), or null.
const v1::FloatingIp* AddressOf(const State& s, const std::string& stack,
                                const std::string& instance) {
  // Both the stack's mark and the instance tag must match, so an address another stack made for an
  // instance of the same name is passed over.
  for (const v1::FloatingIp& ip : s.floating_ips) {
    const auto owner = ip.tags().find(kAddressTag);
    if (Carries(ip, stack) && owner != ip.tags().end() && owner->second == instance) {
      return &ip;
    }
  }
  return nullptr;
}

// Floating IPs other than instances' own: what the file's floating_ips are held against.
std::vector<v1::FloatingIp> Declarable(const State& s) {
  // Leaving out the instances' own addresses keeps them from being matched to a declared floating
  // IP of the same name, and from being pruned as undeclared. The result holds copies, so pointers
  // into it last only as long as the vector.
  std::vector<v1::FloatingIp> out;
  for (const v1::FloatingIp& ip : s.floating_ips) {
    if (ip.tags().find(kAddressTag) == ip.tags().end()) out.push_back(ip);
  }
  return out;
}

// An SSH public key without its comment, which a service may rewrite: "ssh-ed25519 AAAA…".
std::string KeyBody(const std::string& text) {
  std::vector<std::string> fields;
  size_t i = 0;
  // Takes the first two fields whatever blanks stand between them: "ssh-ed25519 AAAA me" and
  // "ssh-ed25519  AAAA" both become "ssh-ed25519 AAAA". Text with fewer than two fields is
  // returned whole and compared as it is.
  while (fields.size() < 2) {
    i = text.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) break;
    const size_t end = text.find_first_of(" \t\r\n", i);
    fields.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
    // At the end of the text this is npos; the next search then finds nothing and the loop ends.
    i = end;
  }
  return fields.size() == 2 ? fields[0] + " " + fields[1] : text;
}

// What cannot be changed in place: one replacement with --replace, else a refusal each.
// Whether the resource is replaced.
bool Replaced(Plan& plan, const PlanOptions& o, Kind kind, const std::string& name,
              const std::string& id, const std::vector<std::string>& what, int phase) {
  // False means two things: nothing differed, or it did and was refused. In both cases the caller
  // goes on with the existing resource; only on true must it treat the resource as new.
  if (what.empty()) return false;
  if (!o.replace) {
    for (const std::string& w : what) {
      plan.refusals.push_back(
          fmt::format("{} {}: {} cannot be changed in place; give --replace", Word(kind), name, w));
    }
    return false;
  }
  std::string detail;
  for (const std::string& w : what) detail += (detail.empty() ? "" : ", ") + w;
  plan.changes.push_back({Step::Replace, kind, name, id, detail, phase, Act::Replace});
  return true;
}

}  // namespace

// Goes through the kinds in the order they depend on each other, filling keys, firewalls and
// volumes before instances look names up in them. Refusals do not stop the work: they pile up
// beside the changes, so one run reports them all.
Plan MakePlan(const File& f, const State& s, const PlanOptions& o) {
  Plan plan;
  // Names of what the file has whose existing resource is gone or replaced: later changes
  // treat them as new.
  std::map<std::string, const v1::SshKey*> keys;
  for (const auto& k : f.ssh_keys) {
    const v1::SshKey* have =
        Owned<v1::SshKey>(s.ssh_keys, f.name, Kind::SshKey, k.name, kKeysAndFirewalls, o, plan,
                          [&](const v1::SshKey& m) { return UsedBy(s, m.id(), true); });
    keys[k.name] = have;
    if (!have) {
      plan.changes.push_back({Step::Create, Kind::SshKey, k.name, "", "", kKeysAndFirewalls});
    } else if (KeyBody(have->public_key()) != KeyBody(k.public_key) &&
               Replaced(plan, o, Kind::SshKey, k.name, have->id(), {"the public key"},
                        kKeysAndFirewalls)) {
      // From here on IdOf gives "" for this key. An instance that uses it then has a key set that
      // differs from its present one, and so is replaced as well.
      keys[k.name] = nullptr;
    }
  }
  std::map<std::string, const v1::Firewall*> firewalls;
  for (const auto& fw : f.firewalls) {
    const v1::Firewall* have =
        Owned<v1::Firewall>(s.firewalls, f.name, Kind::Firewall, fw.name, kKeysAndFirewalls, o,
                            plan, [&](const v1::Firewall& m) { return UsedBy(s, m.id(), false); });
    firewalls[fw.name] = have;
    if (!have) {
      plan.changes.push_back({Step::Create, Kind::Firewall, fw.name, "",
                              fw.rules.empty() ? ""
                                               : fmt::format("({} rule{})", fw.rules.size(),
                                                             fw.rules.size() == 1 ? "" : "s"),
                              kKeysAndFirewalls});
    } else if (const auto has = Rules(*have), wants = Rules(fw.rules); has != wants) {
      // The multisets are sorted by the same tuple order, which set_difference needs. It also
      // counts repeats: against an existing {a, a}, a declared {a} gives one removed a and nothing
      // added.
      std::vector<RuleKey> added, removed;
      std::set_difference(wants.begin(), wants.end(), has.begin(), has.end(),
                          std::back_inserter(added));
      std::set_difference(has.begin(), has.end(), wants.begin(), wants.end(),
                          std::back_inserter(removed));
      // Each rule in its own words, so that a reviewer sees which port opens or closes.
      std::string detail = "rules:";
      const auto words = [](const RuleKey& r) {
        const auto& [direction, protocol, port, remote, action] = r;
        return Shown(fmt::format("{} {} {} {} {}", direction, protocol, port.empty() ? "-" : port,
                                 remote, action));
      };
      // "rules:" is 6 characters long, so a greater size means a rule has been written already and
      // a comma is due. One added and one removed rule read "rules: + …, - …".
      for (const RuleKey& r : added) detail += (detail.size() > 6 ? ", + " : " + ") + words(r);
      for (const RuleKey& r : removed) detail += (detail.size() > 6 ? ", - " : " - ") + words(r);
      plan.changes.push_back({Step::Change, Kind::Firewall, fw.name, have->id(), detail,
                              kKeysAndFirewalls, Act::Rules});
      const auto listed = [&](const std::multiset<RuleKey>& rules) {
        std::string text;
        for (const RuleKey& r : rules) text += (text.empty() ? "" : ", ") + words(r);
        return text;
      };
      // The field holds the complete lists before and after, while the detail holds only what
      // differs.
      plan.changes.back().fields = {{"rules", listed(has), listed(wants)}};
    }
  }
  std::map<std::string, const v1::Volume*> volumes;
  for (const auto& v : f.volumes) {
    const v1::Volume* have = Owned<v1::Volume>(
        s.volumes, f.name, Kind::Volume, v.name, kVolumes, o, plan, [](const v1::Volume& m) {
          return m.attached_to().empty() ? std::string()
                                         : "it attached to " + Shown(m.attached_to());
        });
    volumes[v.name] = have;
    if (!have) {
      plan.changes.push_back(
          {Step::Create, Kind::Volume, v.name, "", fmt::format("({} GB)", v.size_gb), kVolumes});
      continue;
    }
    const std::string size =
        "size " + Arrow(std::to_string(have->size_gb()), std::to_string(v.size_gb)) + " GB";
    // A volume is not shrunk in place: 20 GB declared as 10 is replaced with --replace and refused
    // without it. Either way the type is not compared.
    if (v.size_gb < have->size_gb()) {
      if (Replaced(plan, o, Kind::Volume, v.name, have->id(), {size}, kVolumes)) {
        // Null marks the volume as new, so the instance loop below plans an attachment for it
        // whatever the old one was attached to.
        volumes[v.name] = nullptr;
      }
      continue;
    }
    // A bigger size and another type are one modification.
    std::vector<std::string> what;
    std::vector<Change::Field> fields;
    if (v.size_gb > have->size_gb()) {
      what.push_back(size);
      fields.push_back({"size", std::to_string(have->size_gb()), std::to_string(v.size_gb)});
    }
    // An empty type in the file leaves the choice to the provider, so it is never a difference.
    if (!v.type.empty() && v.type != have->type()) {
      what.push_back("type " + Arrow(have->type(), v.type));
      fields.push_back({"type", have->type(), v.type});
    }
    if (!what.empty()) {
      std::string detail;
      for (const std::string& w : what) detail += (detail.empty() ? "" : ", ") + w;
      plan.changes.push_back(
          {Step::Change, Kind::Volume, v.name, have->id(), detail, kVolumes, Act::Modify});
      plan.changes.back().fields = std::move(fields);
    }
  }
  for (const auto& in : f.instances) {
    const v1::Instance* have =
        Owned<v1::Instance>(s.instances, f.name, Kind::Instance, in.name, kInstances, o, plan,
                            [&](const v1::Instance& m) { return AttachedTo(s, m.id()); });
    if (!have) {
      plan.changes.push_back({Step::Create, Kind::Instance, in.name, "",
                              fmt::format("({}, {})", in.type, in.image), kInstances});
    } else {
      std::vector<std::string> cannot;
      // These two cannot be changed on an existing instance. The instance type is left out because
      // a resize, planned further down, changes it in place.
      for (const auto& [what, declared, actual] :
           {std::tuple{"image", in.image, have->image()},
            std::tuple{"region", in.region, have->region()}}) {
        if (declared != actual) cannot.push_back(std::string(what) + " " + Arrow(actual, declared));
      }
      // Sets of ids, so neither order nor repeats in the file count. A key still to be made gives
      // "", which is no existing id, and so the sets differ.
      std::set<std::string> want_keys;
      for (const auto& k : in.ssh_keys) want_keys.insert(IdOf(keys, k));
      const std::set<std::string> has_keys(have->ssh_keys().begin(), have->ssh_keys().end());
      if (want_keys != has_keys) cannot.push_back("its SSH keys");
      if (Replaced(plan, o, Kind::Instance, in.name, have->id(), cannot, kInstances)) {
        // With null, the resize and tag comparisons are skipped and the attachments below are
        // planned afresh, with an empty instance id.
        have = nullptr;  // what follows is for the new one
      } else {
        if (in.type != have->instance_type()) {
          plan.changes.push_back({Step::Change, Kind::Instance, in.name, have->id(),
                                  "type " + Arrow(have->instance_type(), in.type), kInstances,
                                  Act::Resize});
          plan.changes.back().fields = {{"type", have->instance_type(), in.type}};
        }
        // Only tags the file names are checked; others on the instance are neither reported nor
        // removed. Without declared tags this is true.
        const bool tagged = std::all_of(in.tags.begin(), in.tags.end(), [&](const auto& kv) {
          const auto t = have->tags().find(kv.first);
          return t != have->tags().end() && t->second == kv.second;
        });
        // An instance without the mark already has an adoption or a refusal from Owned, so its
        // differing tags get no change of their own.
        const bool adopting = !Carries(*have, f.name);
        if (!tagged && !adopting) {
          std::string detail = "tags";
          std::vector<Change::Field> fields;
          // "tags" is 4 characters long, so a greater size means an entry is already there. A
          // missing env and a changed tier read "tags: +env=prod, tier a → b"; tags that agree are
          // left out.
          for (const auto& [k, v] : in.tags) {
            const auto t = have->tags().find(k);
            if (t == have->tags().end()) {
              detail += (detail.size() > 4 ? ", +" : ": +") + Shown(k + "=" + v);
              fields.push_back({"tags." + k, "", v});
            } else if (t->second != v) {
              detail += (detail.size() > 4 ? ", " : ": ") + Shown(k) + " " +
                        Arrow(Shown(t->second), Shown(v));
              fields.push_back({"tags." + k, t->second, v});
            }
          }
          plan.changes.push_back(
              {Step::Change, Kind::Instance, in.name, have->id(), detail, kInstances, Act::Tags});
          plan.changes.back().fields = std::move(fields);
        }
      }
    }
    // Attachments: what the file names and the instance (new or not) lacks. A new instance
    // takes its firewalls in the create request.
    const std::string id = have ? have->id() : "";
    for (const auto& fw : in.firewalls) {
      if (!have) break;
      // Empty for a firewall this plan creates; the test below then fails and the attachment is
      // planned. The change carries the firewall's name, since there may be no id yet.
      const std::string fw_id = IdOf(firewalls, fw);
      const auto& guards = have->security_groups();
      if (!fw_id.empty() && std::find(guards.begin(), guards.end(), fw_id) != guards.end()) {
        continue;
      }
      plan.changes.push_back({Step::Change, Kind::Instance, in.name, id, "attach firewall " + fw,
                              kAttachments, Act::AttachFirewall, fw});
    }
    for (const auto& v : in.volumes) {
      const auto it = volumes.find(v);
      // Null for a volume to be created or replaced, which then always gets an attachment.
      const v1::Volume* vol = it == volumes.end() ? nullptr : it->second;
      // Already where it belongs. A replaced instance has no have, so its volumes are attached
      // again to the new one.
      if (have && vol && vol->attached_to() == have->id()) continue;
      // Attaching would first detach it from a server the stack does not own.
      if (const v1::Instance* holder = vol ? InstanceWithId(s, vol->attached_to()) : nullptr;
          holder && !Carries(*holder, f.name)) {
        // holder is null for a volume that is new, unattached or attached to an id not among the
        // known instances, and those go on to the attachment. So does one held by another instance
        // of this stack: the volume simply moves. Only a foreign holder is refused, and then no
        // attachment is planned.
        plan.refusals.push_back(fmt::format(
            "volume {} ({}) is attached to instance {} ({}), which stack {} does not own; "
            "detach it first",
            v, vol->id(), holder->name(), holder->id(), f.name));
        continue;
      }
      plan.changes.push_back({Step::Change, Kind::Instance, in.name, id, "attach volume " + v,
                              kAttachments, Act::AttachVolume, v});
    }
    if (in.floating_ip) {
      // An instance's address is found by tag and not by attachment, so it outlives a replacement:
      // the new instance is given the old address instead of a fresh one.
      const v1::FloatingIp* ip = AddressOf(s, f.name, in.name);
      if (!ip) {
        plan.changes.push_back({Step::Change, Kind::Instance, in.name, id, "a new floating IP",
                                kAttachments, Act::NewAddress});
      } else if (!have || ip->attached_to() != have->id()) {
        // The last value here is the address's id, whereas the firewall and volume attachments
        // pass a name from the file.
        plan.changes.push_back({Step::Change, Kind::Instance, in.name, id,
                                "associate floating IP " + ip->address(), kAttachments,
                                Act::Associate, ip->id()});
      }
    }
  }
  // Kept in a variable because Owned returns pointers into it and the pruning below reads it
  // again.
  const std::vector<v1::FloatingIp> declarable = Declarable(s);
  for (const auto& ip : f.floating_ips) {
    const v1::FloatingIp* have = Owned<v1::FloatingIp>(
        declarable, f.name, Kind::FloatingIp, ip.name, kAttachments, o, plan,
        [](const v1::FloatingIp& m) {
          return m.attached_to().empty() ? std::string()
                                         : "it associated with " + Shown(m.attached_to());
        });
    if (!have) {
      plan.changes.push_back({Step::Create, Kind::FloatingIp, ip.name, "", "", kAttachments});
    }
  }
  {
    // What depends on the others goes first: instances, then their disks and addresses, then
    // firewalls and keys. Without --prune they are listed, not deleted: the plan says
    // everything that differs.
    const size_t first = plan.changes.size();
    // All but the instances share the phase kDeletions, so the order of these calls is the order
    // in which the deletions run.
    Prune(s.instances, f.instances, f.name, Kind::Instance, kDeleteInstances, plan);
    Prune(s.volumes, f.volumes, f.name, Kind::Volume, kDeletions, plan);
    Prune(declarable, f.floating_ips, f.name, Kind::FloatingIp, kDeletions, plan);
    // An instance's own address goes when the instance or its floating_ip does.
    std::vector<v1::FloatingIp> addresses;
    // Filled with nothing but the names of addresses to keep, since Prune compares names. An
    // address whose instance has left the file, or no longer sets floating_ip, is not listed and
    // so goes.
    std::vector<Instance> wanting;
    for (const v1::FloatingIp& ip : s.floating_ips) {
      if (ip.tags().find(kAddressTag) != ip.tags().end()) addresses.push_back(ip);
    }
    for (const Instance& in : f.instances) {
      if (!in.floating_ip) continue;
      for (const v1::FloatingIp& ip : addresses) {
        // at() cannot throw here, as only addresses with this tag were collected.
        if (ip.tags().at(kAddressTag) == in.name) wanting.push_back({.name = ip.name()});
      }
    }
    Prune(addresses, wanting, f.name, Kind::FloatingIp, kDeletions, plan);
    Prune(s.firewalls, f.firewalls, f.name, Kind::Firewall, kDeletions, plan);
    Prune(s.ssh_keys, f.ssh_keys, f.name, Kind::SshKey, kDeletions, plan);
    if (!o.prune) {
      // A lowered count deletes what it no longer makes (and an instance's own address, named
      // as the instance is); everything else not in the file is listed, not deleted.
      const auto counted_away = [&f](const Change& c) {
        // With "web-{index}" lowered from 3 to 2, web-3 is no longer declared and has index 3, so
        // it is deleted. A name the pattern does not make gives 0 and is only listed.
        for (const CountedName& n : f.counted) {
          const bool kind =
              (n.kind == "instance" && (c.kind == Kind::Instance || c.kind == Kind::FloatingIp)) ||
              (n.kind == "volume" && c.kind == Kind::Volume);
          if (kind && IndexIn(n.pattern, c.name) > 0) return true;
        }
        return false;
      };
      // Starts from the changes planned before the deletions; the loop adds the deletions that
      // counts explain and moves the rest to not_in_file, each in its present order.
      std::vector<Change> kept(plan.changes.begin(),
                               plan.changes.begin() + static_cast<std::ptrdiff_t>(first));
      for (size_t i = first; i < plan.changes.size(); ++i) {
        (counted_away(plan.changes[i]) ? kept : plan.not_in_file).push_back(plan.changes[i]);
      }
      plan.changes = std::move(kept);
    }
  }
  // Must be stable: within a phase the order above carries meaning, such as volumes being deleted
  // before firewalls and keys.
  std::stable_sort(plan.changes.begin(), plan.changes.end(),
                   [](const Change& a, const Change& b) { return a.phase < b.phase; });
  return plan;
}

// Plans against a file that has a name and declares nothing. Every resource with the stack's mark
// is then undeclared and, with prune set, deleted in the usual order, while nothing is created or
// refused.
Plan DestroyPlan(const std::string& stack, const State& state) {
  File none;
  none.name = stack;
  return MakePlan(none, state, {.prune = true});
}

// Lists what carries the stack's mark, kind by kind and by name within a kind. The file is not
// consulted, so undeclared resources appear too.
std::vector<Member> Members(const std::string& stack, const State& s) {
  std::vector<Member> out;
  const auto add = [&](const auto& items, Kind kind, auto fill) {
    // Only the slice this call adds is sorted, which keeps the kinds in the order of the calls
    // below.
    const size_t first = out.size();
    for (const auto& m : items) {
      if (!Carries(m, stack)) continue;
      Member member{kind, m.name(), m.id(), "", "", "", ""};
      // The text fields start empty; fill sets those that the kind has.
      fill(m, member);
      out.push_back(std::move(member));
    }
    std::stable_sort(out.begin() + first, out.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
  };
  const auto none = [](const auto&, Member&) {};
  add(s.ssh_keys, Kind::SshKey, none);
  add(s.firewalls, Kind::Firewall, none);
  add(s.volumes, Kind::Volume, [](const v1::Volume& v, Member& m) {
    m.state = wire::EnumText<v1::ResourceState>(v.state());
  });
  add(s.instances, Kind::Instance, [](const v1::Instance& i, Member& m) {
    m.state = wire::EnumText<v1::ResourceState>(i.state());
    m.private_ip = i.private_ip();
    m.public_ip = i.public_ip();
  });
  add(s.floating_ips, Kind::FloatingIp, [](const v1::FloatingIp& ip, Member& m) {
    // What a floating IP shows as its state is its attachment, and nothing when it is free.
    m.state = ip.attached_to().empty() ? std::string() : "associated with " + ip.attached_to();
    m.address = ip.address();
  });
  return out;
}

// Works out each output from the stack's marked instances in the state. Names come from the file
// and values from the state, so a declared instance that does not exist yet gives an empty value.
std::vector<OutputValue> Outputs(const File& f, const State& s) {
  std::map<std::string, const v1::Instance*> made;
  for (const v1::Instance& m : s.instances) {
    if (Carries(m, f.name)) made[m.name()] = &m;
  }
  const auto field = [&](const std::string& name, const std::string& which) -> std::string {
    const auto it = made.find(name);
    if (it == made.end()) return "";
    const v1::Instance& m = *it->second;
    if (which == "id") return m.id();
    if (which == "name") return m.name();
    if (which == "public_ip") return m.public_ip();
    if (which == "private_ip") return m.private_ip();
    if (which == "state") return wire::ShortState(v1::ResourceState_Name(m.state()));
    // What is left once the other names are ruled out: "type".
    return m.instance_type();
  };
  const auto values = [&](const OutputRef& ref) {
    std::vector<std::string> out;
    // Walks the declared instances, so matches come in the file's order and an instance that is no
    // longer declared does not appear.
    for (const Instance& in : f.instances) {
      if (GlobMatch(ref.instance, in.name)) out.push_back(field(in.name, ref.field));
    }
    return out;
  };
  std::vector<OutputValue> out;
  for (const Output& o : f.outputs) {
    OutputValue v{.name = o.name};
    const std::vector<OutputRef> refs = OutputRefs(o.expression);
    // An output is a list only if the whole expression is one reference with a '*'.
    // "${instances.web-*.id}" gives a list, whereas "ids: ${instances.web-*.id}" gives text with
    // the ids joined by commas.
    if (refs.size() == 1 && refs[0].size == o.expression.size() &&
        refs[0].instance.find('*') != std::string::npos) {
      v.list = true;
      v.items = values(refs[0]);
    } else {
      size_t from = 0;
      for (const OutputRef& ref : refs) {
        // from is the end of the previous reference, so this copies the plain text between the
        // two. It relies on the references coming in the order they stand.
        v.text += o.expression.substr(from, ref.start - from);
        std::string joined;
        for (const std::string& x : values(ref)) joined += (joined.empty() ? "" : ",") + x;
        v.text += joined;
        from = ref.start + ref.size;
      }
      // The text after the last reference, or the whole expression when it has none.
      v.text += o.expression.substr(from);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Fills in the price fields of the changes and returns the stack's monthly totals by currency. The
// total before comes from the marked instances as they are; the total after starts as a copy and
// is moved by each create, delete and resize. A region and type without a price add nothing to
// either.
Cost Priced(std::vector<Change>& changes, const File& f, const State& s, const std::string& stack,
            const Prices& prices) {
  Cost cost;
  const auto price = [&](const std::string& region, const std::string& type) -> const Price* {
    const auto it = prices.find({region, type});
    return it == prices.end() ? nullptr : &it->second;
  };
  for (const v1::Instance& m : s.instances) {
    if (!Carries(m, stack)) continue;
    if (const Price* p = price(m.region(), m.instance_type())) {
      cost.before[p->currency] += p->monthly;
    }
  }
  cost.after = cost.before;
  const auto have = [&](const std::string& id) -> const v1::Instance* {
    for (const v1::Instance& m : s.instances) {
      if (m.id() == id) return &m;
    }
    return nullptr;
  };
  for (Change& c : changes) {
    // Volumes and addresses have no price in the catalog: their lines say so.
    if ((c.kind == Kind::Volume || c.kind == Kind::FloatingIp) &&
        (c.step == Step::Create || c.step == Step::Delete)) {
      c.priced = true;
      continue;
    }
    if (c.kind != Kind::Instance) continue;
    const Instance* declared = nullptr;
    for (const Instance& in : f.instances) {
      if (in.name == c.name) declared = &in;
    }
    const v1::Instance* existing = c.id.empty() ? nullptr : have(c.id);
    const Price* before = existing ? price(existing->region(), existing->instance_type()) : nullptr;
    const Price* after = nullptr;
    if (c.step == Step::Create && declared) {
      after = price(declared->region, declared->type);
    } else if (c.step == Step::Change && existing) {
      bool resized = false;
      // Only a resize has a field called exactly "type". Tag fields begin with "tags.", so a tag
      // named type is not taken for one.
      for (const Change::Field& field : c.fields) resized = resized || field.name == "type";
      if (!resized) continue;
      after = declared ? price(declared->region, declared->type) : nullptr;
    } else if (c.step != Step::Delete) {
      continue;
    }
    // Set even if no price is found, so that PriceNote says "(no price)" instead of staying
    // silent.
    c.priced = true;
    if (before) {
      c.monthly_before = before->monthly;
      c.currency = before->currency;
    }
    if (after) {
      c.monthly_after = after->monthly;
      c.currency = after->currency;
    }
    // Counted once: a create adds, a delete takes away, a resize moves.
    if (c.step == Step::Create && after) cost.after[after->currency] += after->monthly;
    if (c.step == Step::Delete && before) cost.after[before->currency] -= before->monthly;
    // Both prices must be known, or the total would move by only one side. A resize from 10 to 25
    // takes off 10 and adds 25, each under its own currency.
    if (c.step == Step::Change && before && after) {
      cost.after[before->currency] -= before->monthly;
      cost.after[after->currency] += after->monthly;
    }
  }
  return cost;
}

namespace {
std::string Money(double v) { return fmt::format("{:.2f}", v); }
}  // namespace

// Empty for a change that Priced passed over. Otherwise a create shows its new price, a delete its
// old one with a minus, and a resize both; a missing price gives "(no price)".
std::string PriceNote(const Change& c) {
  if (!c.priced) return "";
  // A negative amount means that no price is known; 0 is a price and is shown.
  const bool before = c.monthly_before >= 0, after = c.monthly_after >= 0;
  if (c.step == Step::Create) {
    return after ? fmt::format("({} {}/month)", Money(c.monthly_after), c.currency) : "(no price)";
  }
  if (c.step == Step::Delete) {
    return before ? fmt::format("(-{} {}/month)", Money(c.monthly_before), c.currency)
                  : "(no price)";
  }
  if (before && after) {
    return fmt::format("({} → {} {}/month)", Money(c.monthly_before), Money(c.monthly_after),
                       c.currency);
  }
  return "(no price)";
}

std::string CostLine(const Cost& cost) {
  // Currencies of both sides, so one found on a single side still gets its part, with 0.00 for the
  // other. The set also fixes their order.
  std::set<std::string> currencies;
  for (const auto& [currency, v] : cost.before) currencies.insert(currency);
  for (const auto& [currency, v] : cost.after) currencies.insert(currency);
  std::string out;
  for (const std::string& currency : currencies) {
    const auto at = [&](const std::map<std::string, double>& m) {
      const auto it = m.find(currency);
      return it == m.end() ? 0.0 : it->second;
    };
    const double before = at(cost.before), after = at(cost.after);
    const double moved = after - before;
    // Going from 10 to 25 reads "monthly: 10.00 EUR → 25.00 EUR (+15.00)", with further currencies
    // after a comma. The sign is written separately from the amount, so no change shows as +0.00.
    // Without any priced instance the line is empty.
    out += fmt::format("{}{} {} → {} {} ({}{})", out.empty() ? "monthly: " : ", ", Money(before),
                       currency, Money(after), currency, moved < 0 ? "-" : "+",
                       Money(moved < 0 ? -moved : moved));
  }
  return out;
}

}  // namespace stack
