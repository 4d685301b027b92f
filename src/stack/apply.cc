#include "stack/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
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

// Whether a change attaches something to its instance rather than changing the instance.
bool Attaches(const Change& c) {
  return c.act == Act::AttachFirewall || c.act == Act::AttachVolume || c.act == Act::NewAddress ||
         c.act == Act::Associate;
}

// One apply: the ids known so far and the resources whose change failed.
class Executor {
 public:
  Executor(const File& f, const Plan& p, const Providers& providers)
      : f_(f), providers_(providers), ids_(p.ids) {}

  // Makes change i once what it comes after has ended; outcomes[i] for changes[i].
  void Run(const std::vector<Change>& changes, size_t i, std::vector<ChangeOutcome>& outcomes,
           const ApplyHooks& hooks) {
    Change change = changes[i];
    ChangeOutcome& out = outcomes[i];
    if ((hooks.stopped && hooks.stopped()) || Blocked(change)) {
      Break(change.Key());
      return;
    }
    if (hooks.change) hooks.change(i, true);
    try {
      if (change.act == Act::NewAddress) {
        std::lock_guard<std::mutex> lock(mu_);
        if (const auto it = ahead_.find(i); it != ahead_.end()) {
          if (it->second.error) std::rethrow_exception(it->second.error);
          if (!it->second.id.empty()) change.other = it->second.id;
        }
      }
      out.id = Make(change);
      out.end = ChangeEnd::Done;
    } catch (const std::exception& e) {
      out.end = ChangeEnd::Failed;
      out.error = e.what();
      out.in_doubt = hooks.in_doubt && hooks.in_doubt(e);
      // What failed to attach leaves the instance as it was: its other attachments, made side
      // by side with this one, go on.
      if (!Attaches(change)) Break(change.Key());
    }
    if (hooks.change) hooks.change(i, false);
  }

  // Allocates change i's new address ahead of its instance (a NewAddress change); what it made
  // or why it failed is kept for the change itself.
  void Ahead(const std::vector<Change>& changes, size_t i, const ApplyHooks& hooks) {
    const Change& change = changes[i];
    if ((hooks.stopped && hooks.stopped()) || Blocked(change)) return;
    Allocated a;
    try {
      a.id = Of(change.kind).AllocateAhead(change);
    } catch (...) {
      a.error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ahead_[i] = std::move(a);
  }

  // What a change needs: its own resource, and the resources it refers to.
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

 private:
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

  struct Allocated {
    std::string id;
    std::exception_ptr error;
  };

  const File& f_;
  const Providers& providers_;
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> broken_;
  std::map<size_t, Allocated> ahead_;  // by change: the new address allocated ahead
};

}  // namespace

namespace {

// What each change comes after: the changes before it of its own resource and of the resources
// it needs (an instance's keys and firewalls, what an attachment attaches), and for a deletion
// every change that is not one, and for the deletions of the last phase the instances'. The
// rest is free to run as soon as that has ended: a server's chain does not wait for the slowest
// server of a phase.
std::vector<std::vector<size_t>> After(const std::vector<Change>& changes, Executor& executor) {
  std::vector<std::vector<size_t>> after(changes.size());
  std::map<std::string, std::vector<size_t>> of_key;  // the changes made so far, by resource
  // Of those, the ones that change the resource itself rather than attach something to it:
  // an instance's volume, firewalls and address are attached side by side, each after the
  // instance is made, not after one another.
  std::map<std::string, std::vector<size_t>> itself;
  std::vector<size_t> building, deleting_instances;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    const bool attaches = Attaches(c);
    std::set<size_t> before;
    for (const std::string& key : executor.Needs(c)) {
      const auto& made = attaches && key == c.Key() ? itself : of_key;
      const auto it = made.find(key);
      if (it != made.end()) before.insert(it->second.begin(), it->second.end());
    }
    if (c.phase >= kDeleteInstances) {
      before.insert(building.begin(), building.end());
      if (c.phase == kDeletions)
        before.insert(deleting_instances.begin(), deleting_instances.end());
    }
    after[i].assign(before.begin(), before.end());
    of_key[c.Key()].push_back(i);
    if (!attaches) itself[c.Key()].push_back(i);
    if (c.phase < kDeleteInstances) building.push_back(i);
    if (c.phase == kDeleteInstances) deleting_instances.push_back(i);
  }
  return after;
}

}  // namespace

std::vector<ChangeOutcome> Apply(const File& file, const Plan& plan, const Providers& providers,
                                 size_t width, const ApplyHooks& hooks) {
  const auto& changes = plan.changes;
  std::vector<ChangeOutcome> outcomes(changes.size());
  if (changes.empty()) return outcomes;
  Executor executor(file, plan, providers);
  // The tasks: the changes, then for each new address the allocation ahead of its instance,
  // which the change then comes after as well (so the longest chain is one operation shorter:
  // the address is there by the time its instance is).
  const size_t n = changes.size();
  std::vector<std::vector<size_t>> after = After(changes, executor);
  std::vector<size_t> ahead_of;  // task n + k allocates for change ahead_of[k]
  for (size_t i = 0; i < n; ++i) {
    if (changes[i].act != Act::NewAddress) continue;
    after[i].push_back(n + ahead_of.size());
    ahead_of.push_back(i);
  }
  const size_t tasks = n + ahead_of.size();
  after.resize(tasks);
  std::vector<std::vector<size_t>> then(tasks);
  std::vector<size_t> waiting(tasks);
  for (size_t i = 0; i < tasks; ++i) {
    waiting[i] = after[i].size();
    for (const size_t j : after[i]) then[j].push_back(i);
  }
  // The phases as the caller hears of them: each once it and those before it have ended, in
  // order, so what is printed is in the plan's order.
  std::map<int, size_t> left;  // phase -> changes not ended
  for (const Change& c : changes) ++left[c.phase];
  auto next_phase = left.begin();
  std::mutex mu;
  std::condition_variable changed;
  // Changes first: an allocation ahead takes a place only when no change is ready for it.
  std::deque<size_t> ready, ready_ahead;
  const auto make_ready = [&](size_t i) { (i < n ? ready : ready_ahead).push_back(i); };
  for (size_t i = 0; i < tasks; ++i) {
    if (waiting[i] == 0) make_ready(i);
  }
  size_t ended = 0;
  const auto work = [&](size_t, size_t) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return !ready.empty() || !ready_ahead.empty() || ended == tasks; });
      if (ready.empty() && ready_ahead.empty()) return;
      std::deque<size_t>& from = ready.empty() ? ready_ahead : ready;
      const size_t i = from.front();
      from.pop_front();
      lock.unlock();
      if (i < n) {
        executor.Run(changes, i, outcomes, hooks);
      } else {
        executor.Ahead(changes, ahead_of[i - n], hooks);
      }
      lock.lock();
      ++ended;
      for (const size_t k : then[i]) {
        if (--waiting[k] == 0) make_ready(k);
      }
      if (i < n) --left[changes[i].phase];
      while (next_phase != left.end() && next_phase->second == 0) {
        if (hooks.phase_done) {
          size_t first = 0;
          while (changes[first].phase != next_phase->first) ++first;
          size_t last = first;
          while (last < changes.size() && changes[last].phase == next_phase->first) ++last;
          hooks.phase_done(first, last, outcomes);
        }
        ++next_phase;
      }
      changed.notify_all();
    }
  };
  const size_t workers = std::max<size_t>(1, std::min(width, tasks));
  orbelin::sideBySide(workers, workers, work);
  return outcomes;
}

}  // namespace stack
