// The executor over a fake of the per-kind interface: the plan's order, what a failure blocks,
// stopping, and yielding to an older twin, without a service.
#include "stack/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/parallel.h"

namespace {

using stack::Act;
using stack::Change;
using stack::ChangeEnd;
using stack::Kind;
using stack::Step;

// Every call of every kind, in the order made ("create instance web-1").
struct Log {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
  }
  bool Has(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  size_t At(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
  }
};

// A kind that records what it is asked, fails the calls named in fail, and has an older twin
// for the names in twins.
class Fake : public stack::KindProvider {
 public:
  Fake(Kind kind, Log& log) : kind_(kind), log_(log) {}
  std::set<std::string> fail;
  std::map<std::string, std::string> twins;  // name -> the older one's id
  bool allocates_ahead = false;              // a new address before its instance
  // Called before and after each call is logged.
  std::function<void(const std::string&)> before, after;

  std::string Create(const Change& c, const stack::IdOf& ids) override {
    // web-1 names its firewall by id, as the service needs it.
    std::string with;
    if (c.name == "web-1") with = " with " + ids(Kind::Firewall, "web");
    Call("create " + Word() + " " + c.name + with);
    return Word() + "-new-" + c.name;
  }
  std::string OlderTwin(const Change& c, const std::string&) override {
    const auto it = twins.find(c.name);
    return it == twins.end() ? "" : it->second;
  }
  void Update(const Change& c) override { Call("update " + Word() + " " + c.name); }
  std::string Attach(const Change& c, const stack::IdOf& ids) override {
    Call("attach " + c.other + " to " + ids(Kind::Instance, c.name));
    return ids(Kind::Instance, c.name);
  }
  void Delete(const std::string& id) override { Call("delete " + id); }
  std::string AllocateAhead(const Change& c) override {
    if (!allocates_ahead) return "";
    Call("allocate an address for " + c.name);
    return "ip-new-" + c.name;
  }

 private:
  std::string Word() const { return stack::Word(kind_); }
  void Call(const std::string& call) {
    if (before) before(call);
    log_.Add(call);
    if (after) after(call);
    if (fail.count(call)) throw orbelin::Error(call + ": refused");
  }
  Kind kind_;
  Log& log_;
};

stack::File File() {
  stack::File f;
  f.name = "web";
  f.firewalls = {{"web", {}, {}}};
  f.volumes = {{"data-1", 10, "", {}}, {"data-2", 10, "", {}}};
  stack::Instance a, b;
  a.name = "web-1";
  a.firewalls = {"web"};
  b.name = "web-2";
  f.instances = {a, b};
  return f;
}

// From nothing: a firewall, two volumes, two instances, then attachments.
stack::Plan Plan() {
  stack::Plan p;
  p.changes = {
      {Step::Create, Kind::Firewall, "web", "", "", stack::kKeysAndFirewalls},
      {Step::Create, Kind::Volume, "data-1", "", "", stack::kVolumes},
      {Step::Create, Kind::Volume, "data-2", "", "", stack::kVolumes},
      {Step::Create, Kind::Instance, "web-1", "", "", stack::kInstances},
      {Step::Create, Kind::Instance, "web-2", "", "", stack::kInstances},
      {Step::Change, Kind::Instance, "web-1", "", "", stack::kAttachments, Act::AttachVolume,
       "data-1"},
      {Step::Change, Kind::Instance, "web-2", "", "", stack::kAttachments, Act::AttachVolume,
       "data-2"},
      {Step::Delete, Kind::Volume, "old", "vol-9", "", stack::kDeletions, Act::Delete},
  };
  return p;
}

struct Applied {
  Log log;
  Fake keys{Kind::SshKey, log}, firewalls{Kind::Firewall, log}, volumes{Kind::Volume, log},
      instances{Kind::Instance, log}, ips{Kind::FloatingIp, log};
  std::vector<stack::ChangeOutcome> Apply(const stack::Plan& p, const stack::ApplyHooks& hooks = {},
                                          size_t width = 8) {
    const stack::Providers providers = {{Kind::SshKey, &keys},
                                        {Kind::Firewall, &firewalls},
                                        {Kind::Volume, &volumes},
                                        {Kind::Instance, &instances},
                                        {Kind::FloatingIp, &ips}};
    return stack::Apply(File(), p, providers, width, hooks);
  }
};

std::vector<ChangeEnd> Ends(const std::vector<stack::ChangeOutcome>& outcomes) {
  std::vector<ChangeEnd> out;
  for (const auto& o : outcomes) out.push_back(o.end);
  return out;
}

constexpr ChangeEnd kDone = ChangeEnd::Done, kFailed = ChangeEnd::Failed,
                    kNotDone = ChangeEnd::NotDone;

TEST(StackApply, EachChangeAfterWhatItNeedsWithTheIdsMadeBefore) {
  Applied run;
  const auto outcomes = run.Apply(Plan());
  EXPECT_EQ(Ends(outcomes), std::vector<ChangeEnd>(8, kDone));
  // An instance after its firewall, with the firewall's new id; an attachment after both of
  // its resources; deletions after everything else.
  EXPECT_LT(run.log.At("create firewall web"),
            run.log.At("create instance web-1 with firewall-new-web"));
  EXPECT_LT(run.log.At("create instance web-1 with firewall-new-web"),
            run.log.At("attach data-1 to instance-new-web-1"));
  EXPECT_LT(run.log.At("create volume data-1"), run.log.At("attach data-1 to instance-new-web-1"));
  for (const char* before : {"create firewall web", "create volume data-1", "create volume data-2",
                             "create instance web-2", "attach data-1 to instance-new-web-1",
                             "attach data-2 to instance-new-web-2"}) {
    EXPECT_LT(run.log.At(before), run.log.At("delete vol-9")) << before;
  }
  EXPECT_EQ(outcomes[3].id, "instance-new-web-1");
}

// A server's chain does not wait for the slowest resource of a phase: data-2's create is held
// until web-1 has its disk, which could never happen if the attachments waited for every
// volume.
TEST(StackApply, AChainDoesNotWaitForAnotherResource) {
  Applied run;
  std::mutex mu;
  std::condition_variable attached;
  bool reached = false;
  run.volumes.before = [&](const std::string& call) {
    if (call != "create volume data-2") return;
    std::unique_lock<std::mutex> lock(mu);
    reached = attached.wait_for(lock, std::chrono::seconds(10),
                                [&] { return run.log.Has("attach data-1 to instance-new-web-1"); });
  };
  run.instances.after = [&](const std::string&) { attached.notify_all(); };
  const auto outcomes = run.Apply(Plan());
  EXPECT_TRUE(reached) << "web-1's attachment waited for data-2";
  EXPECT_EQ(Ends(outcomes), std::vector<ChangeEnd>(8, kDone));
}

// An instance's attachments go side by side once it is made: its disk's attach is held until
// its address is attached (which could never happen if they went one after the other), and a
// failed attach leaves the others done.
TEST(StackApply, AnInstancesAttachmentsGoSideBySide) {
  stack::Plan p = Plan();
  p.changes.insert(p.changes.begin() + 6, {Step::Change, Kind::Instance, "web-1", "", "",
                                           stack::kAttachments, Act::NewAddress, "address"});
  Applied run;
  std::mutex mu;
  std::condition_variable attached;
  bool reached = false;
  run.instances.before = [&](const std::string& call) {
    if (call != "attach data-1 to instance-new-web-1") return;
    std::unique_lock<std::mutex> lock(mu);
    reached = attached.wait_for(lock, std::chrono::seconds(10), [&] {
      return run.log.Has("attach address to instance-new-web-1");
    });
  };
  run.instances.after = [&](const std::string&) { attached.notify_all(); };
  run.instances.fail = {"attach data-1 to instance-new-web-1"};
  const auto outcomes = run.Apply(p);
  EXPECT_TRUE(reached) << "the address waited for the disk";
  EXPECT_EQ(Ends(outcomes), std::vector<ChangeEnd>(
                                {kDone, kDone, kDone, kDone, kDone, kFailed, kDone, kDone, kDone}));
}

// A failure stops what depends on it and lets the rest finish; a stopped apply starts nothing
// more; a change whose answer was lost is told apart.
TEST(StackApply, WhatAFailureOrAStopLeaves) {
  struct Case {
    const char* what;
    std::function<void(Applied&)> setup;
    std::function<bool()> stopped;
    std::vector<ChangeEnd> ends;
  };
  int started = 0;
  const std::vector<Case> cases = {
      {"the firewall fails: the instance that needs it and its attachment are not started",
       [](Applied& r) { r.firewalls.fail = {"create firewall web"}; },
       nullptr,
       {kFailed, kDone, kDone, kNotDone, kDone, kNotDone, kDone, kDone}},
      {"a volume fails: only its attachment is not started",
       [](Applied& r) { r.volumes.fail = {"create volume data-2"}; },
       nullptr,
       {kDone, kDone, kFailed, kDone, kDone, kDone, kNotDone, kDone}},
      {"stopped after the first change: nothing more starts",
       [](Applied&) {},
       [&started] { return started++ > 0; },
       {kDone, kNotDone, kNotDone, kNotDone, kNotDone, kNotDone, kNotDone, kNotDone}},
  };
  for (const Case& c : cases) {
    Applied run;
    c.setup(run);
    started = 0;
    stack::ApplyHooks hooks;
    hooks.stopped = c.stopped;
    EXPECT_EQ(Ends(run.Apply(Plan(), hooks, 1)), c.ends) << c.what;
  }
  Applied run;
  run.volumes.fail = {"create volume data-1"};
  stack::ApplyHooks hooks;
  hooks.in_doubt = [](const std::exception& e) {
    return std::string(e.what()).find("data-1") != std::string::npos;
  };
  const auto outcomes = run.Apply(Plan(), hooks);
  EXPECT_TRUE(outcomes[1].in_doubt);
  EXPECT_EQ(outcomes[1].error, "create volume data-1: refused");
}

// Another apply's twin made at the same moment: this one's is deleted and the older one's id
// goes on to what refers to it.
TEST(StackApply, ACreateYieldsToAnOlderTwin) {
  Applied run;
  run.instances.twins = {{"web-1", "i-1"}};
  const auto outcomes = run.Apply(Plan());
  EXPECT_EQ(outcomes[3].id, "i-1");
  EXPECT_TRUE(run.log.Has("delete instance-new-web-1"));
  EXPECT_TRUE(run.log.Has("attach data-1 to i-1"));
}

// A new address is allocated while its instance is made, not after: the instance's firewall
// is held until the address is allocated (which could never happen if it waited for the
// instance), and the address is then associated. A failed allocation fails only the address;
// a failed instance leaves its address allocated (marked, for the next plan) and unassociated.
TEST(StackApply, ANewAddressIsAllocatedWhileItsInstanceIsMade) {
  stack::Plan p = Plan();
  p.changes.insert(p.changes.begin() + 6, {Step::Change, Kind::Instance, "web-1", "", "",
                                           stack::kAttachments, Act::NewAddress});
  struct Case {
    const char* what;
    std::set<std::string> fail;
    std::vector<ChangeEnd> ends;
  };
  const std::vector<Case> cases = {
      {"both made", {}, std::vector<ChangeEnd>(9, kDone)},
      {"the allocation fails",
       {"allocate an address for web-1"},
       {kDone, kDone, kDone, kDone, kDone, kDone, kFailed, kDone, kDone}},
      {"the instance fails",
       {"create instance web-1 with firewall-new-web"},
       {kDone, kDone, kDone, kFailed, kDone, kNotDone, kNotDone, kDone, kDone}},
  };
  for (const Case& c : cases) {
    Applied run;
    run.instances.allocates_ahead = true;
    run.instances.fail = c.fail;
    std::mutex mu;
    std::condition_variable allocated;
    bool reached = false;
    run.firewalls.before = [&](const std::string&) {
      std::unique_lock<std::mutex> lock(mu);
      reached = allocated.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return run.log.Has("allocate an address for web-1"); });
    };
    run.instances.after = [&](const std::string&) { allocated.notify_all(); };
    const auto outcomes = run.Apply(p);
    EXPECT_TRUE(reached) << c.what << ": the allocation waited for the instance";
    EXPECT_EQ(Ends(outcomes), c.ends) << c.what;
    EXPECT_EQ(run.log.Has("attach ip-new-web-1 to instance-new-web-1"), c.fail.empty()) << c.what;
  }
}

// A plan reads its lists at once: every call runs, and the failure reported is the first in
// their order (the one reading them one after another reports), not the first to happen.
TEST(AllAtOnce, EveryCallRunsAndTheFirstFailureInOrderIsThrown) {
  std::atomic<int> ran{0};
  const auto failure = [&] {
    try {
      orbelin::allAtOnce({
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++ran;
            throw orbelin::Error("the first list failed");
          },
          [&] {
            ++ran;
            throw orbelin::Error("the second list failed");
          },
          [&] { ++ran; },
      });
    } catch (const orbelin::Error& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  }();
  EXPECT_EQ(failure, "the first list failed");
  EXPECT_EQ(ran, 3);
}

}  // namespace
