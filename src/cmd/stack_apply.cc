/*
 * Reads what an app holds, checks a stack file against the catalog, prices its instance types, and
 * carries out a plan's changes through the service's API. Each kind of resource has a provider
 * built on Base, which sends requests through one shared semaphore and waits for the operations
 * they start. applyPlan builds these providers over one call, file and semaphore and hands them to
 * stack::Apply, which decides what runs when. A provider reads what to make from the stack file by
 * the change's name, and gets the ids of resources made earlier through the IdOf it is passed.
 * What it makes carries the stack's mark in its tags, by which Older later tells the stack's own
 * resources from others of the same name.
 */
#include "cmd/stack_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "cmd/kit/parallel.h"
#include "net/context.h"
#include "orbelin/v1/catalog.grpc.pb.h"
#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/image.grpc.pb.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "orbelin/v1/storage.grpc.pb.h"
#include "orbelinsdk/client.h"
#include "text/controls.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Compute = ComputeService::Stub;
using Network = NetworkService::Stub;
using Storage = StorageService::Stub;
using stack::Act;

namespace {

// A call that lists with method and moves the records items(answer) holds into `into`.
template <typename Method, typename Request, typename Items, typename Into>
std::function<void()> listInto(const ClientCall& c, Method method, Request request, Items items,
                               Into& into) {
  // The method, request and items are copied into the returned function, but c and into are held
  // by reference, so both must outlive its run. Each function writes only its own target, which is
  // why several can run side by side without a lock.
  return [&c, method, request, items, &into] {
    auto answer = c.call(method, request);
    auto* listed = items(answer);
    into.assign(std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  };
}

}  // namespace

stack::State readStackState(const ClientCall& c) {
  stack::State s;
  // The five lists at once: a plan waits for the slowest, not for their sum. Their records
  // are moved, not copied.
  orbelin::allAtOnce({
      listInto(
          c, &Network::ListSshKeys, ListSshKeysRequest(), [](auto& a) { return a.mutable_keys(); },
          s.ssh_keys),
      listInto(
          c, &Network::ListFirewalls, ListFirewallsRequest(),
          [](auto& a) { return a.mutable_firewalls(); }, s.firewalls),
      listInto(
          c, &Storage::ListVolumes, ListVolumesRequest(),
          [](auto& a) { return a.mutable_volumes(); }, s.volumes),
      listInto(
          c, &Compute::ListInstances, ListInstancesRequest(),
          [](auto& a) { return a.mutable_instances(); }, s.instances),
      listInto(
          c, &Network::ListFloatingIps, ListFloatingIpsRequest(),
          [](auto& a) { return a.mutable_ips(); }, s.floating_ips),
  });
  return s;
}

// Gives one line for each mismatch and an empty vector when all is well. The list calls are not
// guarded here, so a failed one ends the check with its exception and does not become a refusal.
std::vector<std::string> catalogRefusals(const ClientCall& c, const stack::File& f) {
  std::vector<std::string> out;
  // With no instances there is nothing to check, and no request is made.
  if (f.instances.empty()) return out;
  // Joins the first six ids in the set's sorted order. The count is checked before an id is added,
  // so six ids are shown in full, while eight give six and then the ellipsis.
  const auto some = [](const std::set<std::string>& known) {
    std::string text;
    size_t n = 0;
    for (const std::string& k : known) {
      if (++n > 6) return text + ", …";
      text += (text.empty() ? "" : ", ") + k;
    }
    return text;
  };
  // The name comes from the file, so its line breaks and control characters are escaped to keep
  // each refusal on one line of output.
  const auto refuse = [&](const stack::Instance& in, const std::string& what) {
    out.push_back(fmt::format("{}:{}:{}: instance {}: {}", f.path, in.at.line, in.at.column,
                              text::EscapeControls(text::EscapeLineBreaks(in.name)), what));
  };
  // Each of these sets is filled by just one of the tasks below, so they need no lock; images and
  // own_images are merged only once all the tasks are done.
  std::set<std::string> regions;
  // The catalog's images and the app's own (made from an instance).
  std::set<std::string> images, own_images;
  orbelin::allAtOnce({
      [&] {
        const auto listed = c.call(&CatalogService::Stub::ListRegions, ListRegionsRequest());
        for (const Region& r : listed.regions()) regions.insert(r.id());
      },
      [&] {
        const auto system = c.call(&CatalogService::Stub::ListImages, ListImagesRequest());
        for (const Image& i : system.images()) images.insert(i.id());
      },
      [&] {
        const auto own = c.call(&ImageService::Stub::ListImages, ImagesListRequest());
        for (const Image& i : own.images()) own_images.insert(i.id());
      },
  });
  images.insert(own_images.begin(), own_images.end());
  std::map<std::string, std::set<std::string>> types;  // by region
  for (const stack::Instance& in : f.instances) {
    if (!regions.count(in.region)) {
      refuse(in, fmt::format("region {} is not in the catalog ({})", text::Quote(in.region),
                             some(regions)));
      // Without a known region there is no type list to ask for, so the instance gets this one
      // refusal and its image goes unchecked until the region is right.
      continue;
    }
    // Types are asked for once per region: ten instances in two regions cost two requests.
    // Instances refused above never get here, so only regions the catalog lists are asked about.
    if (!types.count(in.region)) {
      ListInstanceTypesRequest r;
      r.set_region_id(in.region);
      auto& offered = types[in.region];
      const auto answer = c.call(&CatalogService::Stub::ListInstanceTypes, r);
      for (const InstanceType& t : answer.instance_types()) offered.insert(t.id());
    }
    if (!types[in.region].count(in.type)) {
      refuse(in, fmt::format("type {} is not offered in region {} ({})", text::Quote(in.type),
                             in.region, some(types[in.region])));
    }
    if (!images.count(in.image)) {
      refuse(in, fmt::format("image {} is not in the catalog nor among the app's images ({})",
                             text::Quote(in.image), some(images)));
    }
  }
  return out;
}

stack::Prices catalogPrices(const ClientCall& c, const stack::File& f, const stack::State& s) {
  // A set, so that a region named both by the file and by a running instance is asked about once.
  // The running ones count too, since a plan may resize or delete an instance in a region the file
  // no longer names.
  std::set<std::string> regions;
  for (const stack::Instance& in : f.instances) regions.insert(in.region);
  for (const Instance& m : s.instances) {
    if (stack::Carries(m, f.name)) regions.insert(m.region());
  }
  stack::Prices prices;
  for (const std::string& region : regions) {
    ListInstanceTypesRequest r;
    r.set_region_id(region);
    // Prices are what the plan adds for people: a region the catalog refuses (the plan's
    // refusals say so) has none, and the plan goes on.
    ListInstanceTypesResponse answer;
    // Only orbelin::Error is taken as a region without prices; an exception of another type still
    // leaves the function.
    try {
      answer = c.call(&CatalogService::Stub::ListInstanceTypes, r);
    } catch (const orbelin::Error&) {
      continue;
    }
    for (const InstanceType& t : answer.instance_types()) {
      // A monthly price wins when there is one; otherwise the hourly price is counted for 730
      // hours, so 0.01 an hour becomes 7.30 a month.
      const double monthly = t.monthly_price() > 0 ? t.monthly_price() : 730 * t.hourly_price();
      if (monthly <= 0) continue;  // no price: the plan says so
      prices[{region, t.id()}] = {monthly, t.currency().empty() ? "?" : t.currency()};
    }
  }
  return prices;
}

namespace {

using stack::Change;
using stack::IdOf;
using stack::Kind;

// The first item of that name, or an error when there is none. The reference points into the stack
// file's own vector, so it is good only as long as the file is.
template <typename T>
const T& Declared(const std::vector<T>& items, const std::string& name) {
  for (const T& item : items) {
    if (item.name == name) return item;
  }
  throw orbelin::Error(fmt::format("the stack file declares no {}", name));
}

// What every kind's provider shares: the call, the file, waits and the stack's marks.
class Base : public stack::KindProvider {
 public:
  Base(const ClientCall& c, const stack::File& f, std::counting_semaphore<>& requests)
      : c_(c), f_(f), requests_(requests) {}

  // The default for kinds without attachments. Instances overrides it and comes back here for an
  // act it does not handle.
  std::string Attach(const Change& change, const IdOf&) override {
    throw orbelin::Error(fmt::format("a stack attaches nothing to a {}", stack::Word(change.kind)));
  }
  // Kinds that do not override this, the SSH keys and floating addresses, cannot be changed once
  // made.
  void Update(const Change& change) override {
    throw orbelin::Error(fmt::format("a stack changes no {} in place", stack::Word(change.kind)));
  }

 protected:
  // One request, once fewer than the apply's requests in flight are: waits are not counted
  // (each is a poll now and then), so many changes wait at once while few requests go out.
  template <typename Stub, typename Request, typename Response>
  Response call(Method<Stub, Request, Response> method, const Request& r) const {
    // Taken before the guard below exists, so that the guard never gives back a slot that was not
    // obtained.
    requests_.acquire();
    // Frees the slot on return and on an exception alike; a slot lost to each failed request would
    // in the end leave the other changes blocked in acquire.
    const struct Released {
      std::counting_semaphore<>& requests;
      ~Released() { requests.release(); }
    } released{requests_};
    return c_.call(method, r);
  }

  // Goes to the client directly and not through call, so it takes no slot. In Wait(call(...)) the
  // inner call has already given its slot back when the wait begins: even with a width of 1, a
  // second change can send its request while the first one waits.
  Operation Wait(const Operation& op) const { return c_.client->WaitForOperation(c_.ctx, op.id()); }

  // Calls a procedure that takes only an id (a delete, a detach, a get); a started operation is
  // waited for.
  template <typename Stub, typename Request, typename Response>
  Response OnId(Method<Stub, Request, Response> method, const std::string& id) const {
    Request r;
    r.set_id(id);
    // Chosen at compile time by the method's response type, so a caller cannot forget the wait: a
    // procedure that answers with an Operation returns here only once that wait is over.
    if constexpr (std::is_same_v<Response, Operation>) {
      return Wait(call(method, r));
    } else {
      return call(method, r);
    }
  }

  // The marks every resource the stack makes carries.
  google::protobuf::Map<std::string, std::string> Marks() const {
    google::protobuf::Map<std::string, std::string> tags;
    tags[stack::kMarkTag] = f_.name;
    return tags;
  }

  // Of items (one list's), the oldest with the change's name and the stack's mark when it is
  // older than made; "".
  template <typename Items>
  std::string Older(const Items& items, const Change& change, const std::string& made) const {
    using M = std::decay_t<decltype(*items.begin())>;
    // The resource just made has to be in the list, since its creation order is what the others
    // are compared with; if it is missing, no twin is reported.
    const M* mine = nullptr;
    for (const M& m : items) {
      if (m.id() == made) mine = &m;
    }
    if (mine == nullptr) return "";
    // Starting from the new resource makes it the answer unless something strictly older turns up.
    // If two applies make "web" as A and then B, the one that made B gets A's id, and the one that
    // made A gets an empty string, so both settle on A.
    const M* oldest = mine;
    for (const M& m : items) {
      if (m.name() != change.name || !stack::Carries(m, f_.name)) continue;
      if (m.tags().count(stack::kAddressTag) > 0) continue;  // an instance's own address
      if (stack::CreationOrder(m) < stack::CreationOrder(*oldest)) oldest = &m;
    }
    return oldest == mine ? "" : oldest->id();
  }

  void Detach(const std::string& volume) const { OnId(&Storage::DetachVolume, volume); }
  void Associate(const std::string& ip, const std::string& instance) const {
    AssociateFloatingIpRequest r;
    r.set_id(ip);
    r.set_instance_id(instance);
    Wait(call(&Network::AssociateFloatingIp, r));
  }

  // All three are borrowed and must outlive the provider. The semaphore is the same object in
  // every provider, so its limit holds over all kinds together and not for each kind.
  const ClientCall& c_;
  const stack::File& f_;
  std::counting_semaphore<>& requests_;
};

class SshKeys : public Base {
 public:
  using Base::Base;
  std::string Create(const Change& change, const IdOf&) override {
    const stack::SshKey& k = Declared(f_.ssh_keys, change.name);
    ImportSshKeyRequest r;
    r.set_name(k.name);
    // A copy, because line ends at the end of the key are cut off before it is sent: a key read as
    // "ssh-ed25519 AAAA\r\n" goes out without its last two characters.
    std::string key = k.public_key;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    r.set_public_key(key);
    *r.mutable_tags() = Marks();
    // The import's answer carries the id itself, so unlike the other kinds there is no operation
    // to wait for.
    return call(&Network::ImportSshKey, r).id();
  }
  std::string OlderTwin(const Change& change, const std::string& made) override {
    return Older(call(&Network::ListSshKeys, ListSshKeysRequest()).keys(), change, made);
  }
  void Delete(const std::string& id) override { OnId(&Network::DeleteSshKey, id); }
};

class Firewalls : public Base {
 public:
  using Base::Base;
  std::string Create(const Change& change, const IdOf&) override {
    const stack::Firewall& fw = Declared(f_.firewalls, change.name);
    CreateFirewallRequest r;
    r.set_name(fw.name);
    *r.mutable_rules() = Rules(fw);
    *r.mutable_tags() = Marks();
    // The new firewall's id is read from the operation that was waited for, not from the first
    // answer.
    return Wait(call(&Network::CreateFirewall, r)).resource_id();
  }
  std::string OlderTwin(const Change& change, const std::string& made) override {
    return Older(call(&Network::ListFirewalls, ListFirewallsRequest()).firewalls(), change, made);
  }
  // Sends the file's whole list of rules, not the difference from what the firewall has now.
  void Update(const Change& change) override {
    UpdateFirewallRulesRequest r;
    r.set_id(change.id);
    *r.mutable_rules() = Rules(Declared(f_.firewalls, change.name));
    Wait(call(&Network::UpdateFirewallRules, r));
  }
  void Delete(const std::string& id) override { OnId(&Network::DeleteFirewall, id); }

 private:
  // Shared by Create and Update, so a firewall is given the same rules, in the file's order,
  // whichever way it gets them.
  static google::protobuf::RepeatedPtrField<FirewallRule> Rules(const stack::Firewall& fw) {
    google::protobuf::RepeatedPtrField<FirewallRule> out;
    for (const stack::Rule& rule : fw.rules) {
      FirewallRule* r = out.Add();
      r->set_direction(rule.direction);
      r->set_protocol(rule.protocol);
      r->set_port_range(rule.port);
      r->set_remote(rule.remote);
      r->set_action(rule.action);
    }
    return out;
  }
};

class Volumes : public Base {
 public:
  using Base::Base;
  std::string Create(const Change& change, const IdOf&) override {
    const stack::Volume& v = Declared(f_.volumes, change.name);
    CreateVolumeRequest r;
    r.mutable_volume()->set_name(v.name);
    r.mutable_volume()->set_size_gb(v.size_gb);
    r.mutable_volume()->set_type(v.type);
    *r.mutable_volume()->mutable_tags() = Marks();
    return Wait(call(&Storage::CreateVolume, r)).resource_id();
  }
  std::string OlderTwin(const Change& change, const std::string& made) override {
    return Older(call(&Storage::ListVolumes, ListVolumesRequest()).volumes(), change, made);
  }
  // Size and type are both sent from the file, even when only one of them differs.
  void Update(const Change& change) override {
    const stack::Volume& v = Declared(f_.volumes, change.name);
    ModifyVolumeRequest r;
    r.set_id(change.id);
    r.set_size_gb(v.size_gb);
    r.set_type(v.type);
    Wait(call(&Storage::ModifyVolume, r));
  }
  // Detached first.
  void Delete(const std::string& id) override {
    // Whether it is attached is read now, not taken from the plan, since an earlier change may
    // have altered it. Detach waits for its operation, so the delete goes out only after that.
    if (!OnId(&Storage::GetVolume, id).attached_to().empty()) Detach(id);
    OnId(&Storage::DeleteVolume, id);
  }
};

class Instances : public Base {
 public:
  using Base::Base;
  std::string Create(const Change& change, const IdOf& ids) override {
    const stack::Instance& in = Declared(f_.instances, change.name);
    CreateInstanceRequest r;
    Instance* made = r.mutable_instance();
    made->set_name(in.name);
    made->set_instance_type(in.type);
    made->set_image(in.image);
    made->set_region(in.region);
    made->set_user_data(in.user_data);
    // ids turns a name in the file into the service's id, so the keys and firewalls an instance
    // names have to exist before it is created. Volumes and addresses are not part of this
    // request; they come later through Attach.
    for (const auto& k : in.ssh_keys) made->add_ssh_keys(ids(Kind::SshKey, k));
    for (const auto& fw : in.firewalls) made->add_security_groups(ids(Kind::Firewall, fw));
    *made->mutable_tags() = InstanceTags(in);
    return Wait(call(&Compute::CreateInstance, r)).resource_id();
  }
  std::string OlderTwin(const Change& change, const std::string& made) override {
    return Older(call(&Compute::ListInstances, ListInstancesRequest()).instances(), change, made);
  }
  void Update(const Change& change) override {
    // A resize has a request of its own; every other act that reaches here is a change of tags.
    if (change.act == Act::Resize) {
      ResizeInstanceRequest r;
      r.set_id(change.id);
      r.set_instance_type(Declared(f_.instances, change.name).type);
      Wait(call(&Compute::ResizeInstance, r));
      return;
    }
    // Mark and Tags: the file's tags and the mark over what it has.
    GetInstanceRequest get;
    get.set_id(change.id);
    // Read first because the update is built on what the instance has: its present tags are the
    // base for the new ones, and its deletion protection is sent back as it was, so that a change
    // of tags does not switch it off.
    const Instance current = call(&Compute::GetInstance, get);
    UpdateInstanceRequest r;
    r.set_id(change.id);
    *r.mutable_tags() = InstanceTags(Declared(f_.instances, change.name), current.tags());
    r.set_deletion_protection(current.deletion_protection());
    Wait(call(&Compute::UpdateInstance, r));
  }
  std::string Attach(const Change& change, const IdOf& ids) override {
    // Every act below needs the instance's id, so the instance must have been made by now.
    const std::string instance = ids(Kind::Instance, change.name);
    switch (change.act) {
      case Act::AttachFirewall: {
        AttachFirewallRequest r;
        r.set_id(ids(Kind::Firewall, change.other));
        r.set_instance_id(instance);
        Wait(call(&Network::AttachFirewall, r));
        return instance;
      }
      case Act::AttachVolume: {
        GetVolumeRequest get;
        get.set_id(ids(Kind::Volume, change.other));
        const Volume v = call(&Storage::GetVolume, get);
        // A volume on another instance is detached first, one already here is left alone, and a
        // free one is simply attached. v is a snapshot that Detach does not alter: moving a volume
        // from i-1 to i-2, it still says i-1 at the second test, which therefore goes on to
        // attach.
        if (!v.attached_to().empty() && v.attached_to() != instance) Detach(v.id());
        if (v.attached_to() != instance) {
          AttachVolumeRequest r;
          r.set_id(v.id());
          r.set_instance_id(instance);
          Wait(call(&Storage::AttachVolume, r));
        }
        return instance;
      }
      case Act::NewAddress: {
        // A filled other is the id of an address that was already allocated, so it is used and no
        // second one is made. The address's id is returned here, where the firewall and volume
        // cases return the instance's.
        const std::string ip = change.other.empty() ? AllocateAhead(change) : change.other;
        Associate(ip, instance);
        return ip;
      }
      case Act::Associate:
        Associate(change.other, instance);
        return change.other;
      default:
        return Base::Attach(change, ids);
    }
  }
  // The instance's new address, marked as the stack's and as this instance's.
  std::string AllocateAhead(const Change& change) override {
    // The address is allocated in the instance's region and carries a second tag with the
    // instance's name. Older skips addresses with that tag, so an address declared on its own
    // under the same name is never taken for this one.
    const stack::Instance& in = Declared(f_.instances, change.name);
    AllocateFloatingIpRequest r;
    r.set_name(in.name);
    r.set_region(in.region);
    *r.mutable_tags() = Marks();
    (*r.mutable_tags())[stack::kAddressTag] = in.name;
    return Wait(call(&Network::AllocateFloatingIp, r)).resource_id();
  }
  void Delete(const std::string& id) override { OnId(&Compute::DeleteInstance, id); }

 private:
  // An instance's tags: base, with the file's tags of the instance and the mark over it.
  google::protobuf::Map<std::string, std::string> InstanceTags(
      const stack::Instance& in, google::protobuf::Map<std::string, std::string> base = {}) const {
    // The file's tags win over the base, and the mark is set last so that no tag in the file can
    // replace it. With a base of a=1, b=2 and a file saying b=3, the result is a=1, b=3 and the
    // mark; a tag that is gone from the file stays, as nothing is removed.
    for (const auto& [k, v] : in.tags) base[k] = v;
    base[stack::kMarkTag] = f_.name;
    return base;
  }
};

class FloatingIps : public Base {
 public:
  using Base::Base;
  // The name comes straight from the change, with no lookup in the file, and no region is set,
  // unlike for an instance's own address.
  std::string Create(const Change& change, const IdOf&) override {
    AllocateFloatingIpRequest r;
    r.set_name(change.name);
    *r.mutable_tags() = Marks();
    return Wait(call(&Network::AllocateFloatingIp, r)).resource_id();
  }
  std::string OlderTwin(const Change& change, const std::string& made) override {
    return Older(call(&Network::ListFloatingIps, ListFloatingIpsRequest()).ips(), change, made);
  }
  // Disassociated first.
  void Delete(const std::string& id) override {
    // Looks at the address as it is now and waits for the disassociation, so the release is not
    // sent while that is still under way.
    if (!OnId(&Network::GetFloatingIp, id).attached_to().empty()) {
      OnId(&Network::DisassociateFloatingIp, id);
    }
    OnId(&Network::ReleaseFloatingIp, id);
  }
};

}  // namespace

std::vector<ChangeOutcome> applyPlan(const ClientCall& c, const stack::File& file,
                                     const stack::Plan& plan, const ApplyHooks& given,
                                     size_t width) {
  // width must be at least 1: with no slots, the first request would wait forever.
  std::counting_semaphore<> requests(static_cast<std::ptrdiff_t>(width));
  // The providers live on this stack frame and the map holds plain pointers to them, so they are
  // valid only until stack::Apply returns.
  SshKeys keys(c, file, requests);
  Firewalls firewalls(c, file, requests);
  Volumes volumes(c, file, requests);
  Instances instances(c, file, requests);
  FloatingIps ips(c, file, requests);
  const stack::Providers providers = {{Kind::SshKey, &keys},
                                      {Kind::Firewall, &firewalls},
                                      {Kind::Volume, &volumes},
                                      {Kind::Instance, &instances},
                                      {Kind::FloatingIp, &ips}};
  // A copy, because in_doubt is always set here, replacing one the caller may have given.
  ApplyHooks hooks = given;
  // Tells stack::Apply which failures leave it unknown whether the request took effect. Only an
  // orbelin::Error that matches net::ErrInDoubt counts; an exception of any other type does not.
  hooks.in_doubt = [](const std::exception& e) {
    const auto* error = dynamic_cast<const orbelin::Error*>(&e);
    return error != nullptr && orbelin::Is(*error, net::ErrInDoubt());
  };
  // Changes at once are never fewer than kWaitsAtOnce: a width of 8 gives 64 changes sharing 8
  // request slots, and a width of 100 gives 100 of each.
  return stack::Apply(file, plan, providers, std::max(width, kWaitsAtOnce), hooks);
}

}  // namespace cmd
