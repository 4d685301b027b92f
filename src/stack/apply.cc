#include "stack/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/parallel.h"

namespace stack {
namespace {

template <typename T>
const T& Declared(const std::vector<T>& items, const std::string& name) {
  for (const T& item : items) {
    if (item.name == name) return item;
  }
  throw orbelin::Error(fmt::format("the stack file declares no {}", name));
}

// One apply: the ids known so far and the resources whose change failed.
class Executor {
 public:
  Executor(const File& f, const Plan& p, const Providers& providers)
      : f_(f), providers_(providers), ids_(p.ids) {}

  // Makes the changes, in order, of one resource; outcomes[i] for changes[i].
  void Group(const std::vector<Change>& changes, const std::vector<size_t>& items,
             std::vector<ChangeOutcome>& outcomes, const ApplyHooks& hooks) {
    for (const size_t i : items) {
      const Change& change = changes[i];
      ChangeOutcome& out = outcomes[i];
      if ((hooks.stopped && hooks.stopped()) || Blocked(change)) {
        Break(change.Key());
        continue;
      }
      if (hooks.change) hooks.change(i, true);
      try {
        out.id = Make(change);
        out.end = ChangeEnd::Done;
      } catch (const std::exception& e) {
        out.end = ChangeEnd::Failed;
        out.error = e.what();
        out.in_doubt = hooks.in_doubt && hooks.in_doubt(e);
        Break(change.Key());
      }
      if (hooks.change) hooks.change(i, false);
    }
  }

 private:
  // What a change needs besides its own resource.
  std::vector<std::string> Needs(const Change& change) const {
    std::vector<std::string> needs = {change.Key()};
    if (change.kind == Kind::Instance &&
        (change.act == Act::Create || change.act == Act::Replace)) {
      const Instance& in = Declared(f_.instances, change.name);
      for (const auto& k : in.ssh_keys) needs.push_back(KeyOf(Kind::SshKey, k));
      for (const auto& fw : in.firewalls) needs.push_back(KeyOf(Kind::Firewall, fw));
    }
    if (change.act == Act::AttachFirewall) needs.push_back(KeyOf(Kind::Firewall, change.other));
    if (change.act == Act::AttachVolume) needs.push_back(KeyOf(Kind::Volume, change.other));
    return needs;
  }
  bool Blocked(const Change& change) {
    const std::vector<std::string> needs = Needs(change);
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(needs.begin(), needs.end(),
                       [&](const std::string& k) { return broken_.count(k) > 0; });
  }
  void Break(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    broken_.insert(key);
  }
  std::string Id(Kind kind, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = ids_.find(KeyOf(kind, name));
    if (it == ids_.end())
      throw orbelin::Error(fmt::format("{} {} does not exist", Word(kind), name));
    return it->second;
  }
  void Known(const Change& change, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    ids_[change.Key()] = id;
  }
  KindProvider& Of(Kind kind) const {
    const auto it = providers_.find(kind);
    if (it == providers_.end() || it->second == nullptr) {
      throw orbelin::Error(fmt::format("a stack cannot change a {}", Word(kind)));
    }
    return *it->second;
  }

  // Makes one change; the resource's id.
  std::string Make(const Change& change) {
    KindProvider& p = Of(change.kind);
    const IdOf ids = [this](Kind kind, const std::string& name) { return Id(kind, name); };
    switch (change.act) {
      case Act::Create:
      case Act::Replace: {
        if (change.act == Act::Replace) p.Delete(change.id);
        std::string id = p.Create(change, ids);
        if (change.act == Act::Create) {
          if (const std::string older = p.OlderTwin(change, id); !older.empty()) {
            p.Delete(id);
            id = older;
          }
        }
        Known(change, id);
        return id;
      }
      case Act::Delete:
        p.Delete(change.id);
        return change.id;
      case Act::Mark:
      case Act::Tags:
      case Act::Rules:
      case Act::Modify:
      case Act::Resize:
        p.Update(change);
        return change.id;
      case Act::AttachFirewall:
      case Act::AttachVolume:
      case Act::NewAddress:
      case Act::Associate:
        return p.Attach(change, ids);
    }
    throw orbelin::Error("unknown change");
  }

  const File& f_;
  const Providers& providers_;
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> broken_;
};

}  // namespace

std::vector<ChangeOutcome> Apply(const File& file, const Plan& plan, const Providers& providers,
                                 size_t width, const ApplyHooks& hooks) {
  std::vector<ChangeOutcome> outcomes(plan.changes.size());
  Executor executor(file, plan, providers);
  const auto& changes = plan.changes;
  for (size_t first = 0; first < changes.size();) {
    size_t last = first;
    while (last < changes.size() && changes[last].phase == changes[first].phase) ++last;
    // The changes of one resource, in the plan's order, make one group.
    std::vector<std::vector<size_t>> groups;
    std::map<std::string, size_t> group_of;
    for (size_t i = first; i < last; ++i) {
      const auto [it, added] = group_of.emplace(changes[i].Key(), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    orbelin::sideBySide(groups.size(), width, [&](size_t, size_t g) {
      executor.Group(changes, groups[g], outcomes, hooks);
    });
    if (hooks.phase_done) hooks.phase_done(first, last, outcomes);
    first = last;
  }
  return outcomes;
}

}  // namespace stack
