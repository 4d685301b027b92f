#include "cmd/stack_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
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
#include "sdk/client.h"
#include "text/controls.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Compute = ComputeService::Stub;
using Network = NetworkService::Stub;
using Storage = StorageService::Stub;
using stack::Act;
using stack::KeyOf;

stack::State readStackState(const ClientCall& c) {
  stack::State s;
  const auto keys = c.call(&Network::ListSshKeys, ListSshKeysRequest());
  s.ssh_keys.assign(keys.keys().begin(), keys.keys().end());
  const auto firewalls = c.call(&Network::ListFirewalls, ListFirewallsRequest());
  s.firewalls.assign(firewalls.firewalls().begin(), firewalls.firewalls().end());
  const auto volumes = c.call(&Storage::ListVolumes, ListVolumesRequest());
  s.volumes.assign(volumes.volumes().begin(), volumes.volumes().end());
  const auto instances = c.call(&Compute::ListInstances, ListInstancesRequest());
  s.instances.assign(instances.instances().begin(), instances.instances().end());
  const auto ips = c.call(&Network::ListFloatingIps, ListFloatingIpsRequest());
  s.floating_ips.assign(ips.ips().begin(), ips.ips().end());
  return s;
}

std::vector<std::string> catalogRefusals(const ClientCall& c, const stack::File& f) {
  std::vector<std::string> out;
  if (f.instances.empty()) return out;
  const auto some = [](const std::set<std::string>& known) {
    std::string text;
    size_t n = 0;
    for (const std::string& k : known) {
      if (++n > 6) return text + ", …";
      text += (text.empty() ? "" : ", ") + k;
    }
    return text;
  };
  const auto refuse = [&](const stack::Instance& in, const std::string& what) {
    out.push_back(fmt::format("{}:{}:{}: instance {}: {}", f.path, in.at.line, in.at.column,
                              text::EscapeControls(text::EscapeLineBreaks(in.name)), what));
  };
  std::set<std::string> regions;
  const auto listed = c.call(&CatalogService::Stub::ListRegions, ListRegionsRequest());
  for (const Region& r : listed.regions()) regions.insert(r.id());
  // The catalog's images and the app's own (made from an instance).
  std::set<std::string> images;
  const auto system = c.call(&CatalogService::Stub::ListImages, ListImagesRequest());
  for (const Image& i : system.images()) images.insert(i.id());
  const auto own = c.call(&ImageService::Stub::ListImages, ImagesListRequest());
  for (const Image& i : own.images()) images.insert(i.id());
  std::map<std::string, std::set<std::string>> types;  // by region
  for (const stack::Instance& in : f.instances) {
    if (!regions.count(in.region)) {
      refuse(in, fmt::format("region {} is not in the catalog ({})", text::Quote(in.region),
                             some(regions)));
      continue;
    }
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

namespace {

template <typename T>
const T& Declared(const std::vector<T>& items, const std::string& name) {
  for (const T& item : items) {
    if (item.name == name) return item;
  }
  throw orbelin::Error(fmt::format("the stack file declares no {}", name));
}

// One apply: the ids known so far (the plan's, then what each create made) and what failed.
class Applier {
 public:
  Applier(const ClientCall& c, const stack::File& f, const stack::Plan& p)
      : c_(c), f_(f), ids_(p.ids) {}

  // Makes the changes, in order, of one resource; outcomes[i] for changes[i].
  void Group(const std::vector<stack::Change>& changes, const std::vector<size_t>& items,
             std::vector<ChangeOutcome>& outcomes, const ApplyHooks& hooks) {
    for (const size_t i : items) {
      const stack::Change& change = changes[i];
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
        const auto* error = dynamic_cast<const orbelin::Error*>(&e);
        out.in_doubt = error != nullptr && orbelin::Is(*error, net::ErrInDoubt());
        Break(change.Key());
      }
      if (hooks.change) hooks.change(i, false);
    }
  }

 private:
  // What a change needs besides its own resource.
  std::vector<std::string> Needs(const stack::Change& change) const {
    std::vector<std::string> needs = {change.Key()};
    if (change.kind == "instance" && (change.act == Act::Create || change.act == Act::Replace)) {
      const stack::Instance& in = Declared(f_.instances, change.name);
      for (const auto& k : in.ssh_keys) needs.push_back(KeyOf("ssh key", k));
      for (const auto& fw : in.firewalls) needs.push_back(KeyOf("firewall", fw));
    }
    if (change.act == Act::AttachFirewall) needs.push_back(KeyOf("firewall", change.other));
    if (change.act == Act::AttachVolume) needs.push_back(KeyOf("volume", change.other));
    return needs;
  }
  bool Blocked(const stack::Change& change) {
    const std::vector<std::string> needs = Needs(change);
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(needs.begin(), needs.end(),
                       [&](const std::string& k) { return broken_.count(k) > 0; });
  }
  void Break(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    broken_.insert(key);
  }
  std::string Id(const std::string& kind, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = ids_.find(KeyOf(kind, name));
    if (it == ids_.end()) throw orbelin::Error(fmt::format("{} {} does not exist", kind, name));
    return it->second;
  }
  void Known(const stack::Change& change, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    ids_[change.Key()] = id;
  }

  Operation Wait(const Operation& op) const { return c_.client->WaitForOperation(c_.ctx, op.id()); }

  // An instance's tags: base, with the file's tags of the instance and the mark over it.
  google::protobuf::Map<std::string, std::string> InstanceTags(
      const stack::Instance& in, google::protobuf::Map<std::string, std::string> base = {}) const {
    for (const auto& [k, v] : in.tags) base[k] = v;
    base[stack::kMarkTag] = f_.name;
    return base;
  }

  // The marks every resource the stack makes carries.
  google::protobuf::Map<std::string, std::string> Marks() const {
    google::protobuf::Map<std::string, std::string> tags;
    tags[stack::kMarkTag] = f_.name;
    return tags;
  }

  // Makes one change; the resource's id.
  std::string Make(const stack::Change& change) {
    switch (change.act) {
      case Act::Create: {
        const std::string id = OlderOrOwn(change, Create(change));
        Known(change, id);
        return id;
      }
      case Act::Replace: {
        Delete(change.kind, change.id);
        const std::string id = Create(change);
        Known(change, id);
        return id;
      }
      case Act::Delete:
        Delete(change.kind, change.id);
        return change.id;
      case Act::Mark:
      case Act::Tags: {
        GetInstanceRequest get;
        get.set_id(change.id);
        const Instance current = c_.call(&Compute::GetInstance, get);
        UpdateInstanceRequest r;
        r.set_id(change.id);
        *r.mutable_tags() = InstanceTags(Declared(f_.instances, change.name), current.tags());
        r.set_deletion_protection(current.deletion_protection());
        Wait(c_.call(&Compute::UpdateInstance, r));
        return change.id;
      }
      case Act::Rules: {
        UpdateFirewallRulesRequest r;
        r.set_id(change.id);
        *r.mutable_rules() = Rules(Declared(f_.firewalls, change.name));
        Wait(c_.call(&Network::UpdateFirewallRules, r));
        return change.id;
      }
      case Act::Modify: {
        const stack::Volume& v = Declared(f_.volumes, change.name);
        ModifyVolumeRequest r;
        r.set_id(change.id);
        r.set_size_gb(v.size_gb);
        r.set_type(v.type);
        Wait(c_.call(&Storage::ModifyVolume, r));
        return change.id;
      }
      case Act::Resize: {
        ResizeInstanceRequest r;
        r.set_id(change.id);
        r.set_instance_type(Declared(f_.instances, change.name).type);
        Wait(c_.call(&Compute::ResizeInstance, r));
        return change.id;
      }
      case Act::AttachFirewall: {
        AttachFirewallRequest r;
        r.set_id(Id("firewall", change.other));
        r.set_instance_id(Id("instance", change.name));
        Wait(c_.call(&Network::AttachFirewall, r));
        return r.instance_id();
      }
      case Act::AttachVolume: {
        const std::string instance = Id("instance", change.name);
        GetVolumeRequest get;
        get.set_id(Id("volume", change.other));
        const Volume v = c_.call(&Storage::GetVolume, get);
        if (!v.attached_to().empty() && v.attached_to() != instance) Detach(v.id());
        if (v.attached_to() != instance) {
          AttachVolumeRequest r;
          r.set_id(v.id());
          r.set_instance_id(instance);
          Wait(c_.call(&Storage::AttachVolume, r));
        }
        return instance;
      }
      case Act::NewAddress: {
        const stack::Instance& in = Declared(f_.instances, change.name);
        AllocateFloatingIpRequest r;
        r.set_name(in.name);
        r.set_region(in.region);
        *r.mutable_tags() = Marks();
        (*r.mutable_tags())[stack::kAddressTag] = in.name;
        const Operation allocated = Wait(c_.call(&Network::AllocateFloatingIp, r));
        Associate(allocated.resource_id(), Id("instance", change.name));
        return allocated.resource_id();
      }
      case Act::Associate:
        Associate(change.other, Id("instance", change.name));
        return change.other;
    }
    throw orbelin::Error("unknown change");
  }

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

  // Makes the file's resource of the change's kind and name; its id.
  std::string Create(const stack::Change& change) {
    if (change.kind == "ssh key") {
      const stack::SshKey& k = Declared(f_.ssh_keys, change.name);
      ImportSshKeyRequest r;
      r.set_name(k.name);
      std::string key = k.public_key;
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
      r.set_public_key(key);
      *r.mutable_tags() = Marks();
      return c_.call(&Network::ImportSshKey, r).id();
    }
    if (change.kind == "firewall") {
      const stack::Firewall& fw = Declared(f_.firewalls, change.name);
      CreateFirewallRequest r;
      r.set_name(fw.name);
      *r.mutable_rules() = Rules(fw);
      *r.mutable_tags() = Marks();
      return Wait(c_.call(&Network::CreateFirewall, r)).resource_id();
    }
    if (change.kind == "volume") {
      const stack::Volume& v = Declared(f_.volumes, change.name);
      CreateVolumeRequest r;
      r.mutable_volume()->set_name(v.name);
      r.mutable_volume()->set_size_gb(v.size_gb);
      r.mutable_volume()->set_type(v.type);
      *r.mutable_volume()->mutable_tags() = Marks();
      return Wait(c_.call(&Storage::CreateVolume, r)).resource_id();
    }
    if (change.kind == "instance") {
      const stack::Instance& in = Declared(f_.instances, change.name);
      CreateInstanceRequest r;
      Instance* made = r.mutable_instance();
      made->set_name(in.name);
      made->set_instance_type(in.type);
      made->set_image(in.image);
      made->set_region(in.region);
      made->set_user_data(in.user_data);
      for (const auto& k : in.ssh_keys) made->add_ssh_keys(Id("ssh key", k));
      for (const auto& fw : in.firewalls) made->add_security_groups(Id("firewall", fw));
      *made->mutable_tags() = InstanceTags(in);
      return Wait(c_.call(&Compute::CreateInstance, r)).resource_id();
    }
    if (change.kind == "floating IP") {
      AllocateFloatingIpRequest r;
      r.set_name(change.name);
      *r.mutable_tags() = Marks();
      return Wait(c_.call(&Network::AllocateFloatingIp, r)).resource_id();
    }
    throw orbelin::Error("a stack cannot make a " + change.kind);
  }

  // Defence in depth beside the lock: right after a create, an older resource of the kind and
  // name with the stack's mark (another apply's, made at the same moment) is the stack's; this
  // one's is deleted and the older one's id goes on.
  std::string OlderOrOwn(const stack::Change& change, const std::string& made) {
    const auto older = [&](const auto& items) -> std::string {
      using M = std::decay_t<decltype(*items.begin())>;
      const M* mine = nullptr;
      for (const M& m : items) {
        if (m.id() == made) mine = &m;
      }
      if (mine == nullptr) return "";
      const M* oldest = mine;
      for (const M& m : items) {
        const auto tag = m.tags().find(stack::kMarkTag);
        if (m.name() != change.name || tag == m.tags().end() || tag->second != f_.name) continue;
        if (m.tags().count(stack::kAddressTag) > 0) continue;  // an instance's own address
        const auto key = [](const M& x) {
          return std::tuple(x.created_at().seconds(), x.created_at().nanos(), x.id().size(),
                            x.id());
        };
        if (key(m) < key(*oldest)) oldest = &m;
      }
      return oldest == mine ? "" : oldest->id();
    };
    std::string other;
    if (change.kind == "ssh key") {
      other = older(c_.call(&Network::ListSshKeys, ListSshKeysRequest()).keys());
    } else if (change.kind == "firewall") {
      other = older(c_.call(&Network::ListFirewalls, ListFirewallsRequest()).firewalls());
    } else if (change.kind == "volume") {
      other = older(c_.call(&Storage::ListVolumes, ListVolumesRequest()).volumes());
    } else if (change.kind == "instance") {
      other = older(c_.call(&Compute::ListInstances, ListInstancesRequest()).instances());
    } else if (change.kind == "floating IP") {
      other = older(c_.call(&Network::ListFloatingIps, ListFloatingIpsRequest()).ips());
    }
    if (other.empty()) return made;
    Delete(change.kind, made);
    return other;
  }

  // Deletes a resource, detaching a volume and disassociating an address first.
  void Delete(const std::string& kind, const std::string& id) {
    if (kind == "instance") {
      InstanceActionRequest r;
      r.set_id(id);
      Wait(c_.call(&Compute::DeleteInstance, r));
    } else if (kind == "volume") {
      GetVolumeRequest get;
      get.set_id(id);
      if (!c_.call(&Storage::GetVolume, get).attached_to().empty()) Detach(id);
      DeleteVolumeRequest r;
      r.set_id(id);
      Wait(c_.call(&Storage::DeleteVolume, r));
    } else if (kind == "floating IP") {
      GetFloatingIpRequest get;
      get.set_id(id);
      if (!c_.call(&Network::GetFloatingIp, get).attached_to().empty()) {
        DisassociateFloatingIpRequest r;
        r.set_id(id);
        Wait(c_.call(&Network::DisassociateFloatingIp, r));
      }
      ReleaseFloatingIpRequest r;
      r.set_id(id);
      Wait(c_.call(&Network::ReleaseFloatingIp, r));
    } else if (kind == "firewall") {
      DeleteFirewallRequest r;
      r.set_id(id);
      Wait(c_.call(&Network::DeleteFirewall, r));
    } else if (kind == "ssh key") {
      DeleteSshKeyRequest r;
      r.set_id(id);
      Wait(c_.call(&Network::DeleteSshKey, r));
    }
  }

  void Detach(const std::string& volume) {
    DetachVolumeRequest r;
    r.set_id(volume);
    Wait(c_.call(&Storage::DetachVolume, r));
  }
  void Associate(const std::string& ip, const std::string& instance) {
    AssociateFloatingIpRequest r;
    r.set_id(ip);
    r.set_instance_id(instance);
    Wait(c_.call(&Network::AssociateFloatingIp, r));
  }

  const ClientCall& c_;
  const stack::File& f_;
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> broken_;
};

}  // namespace

std::vector<ChangeOutcome> applyPlan(const ClientCall& c, const stack::File& file,
                                     const stack::Plan& plan, const ApplyHooks& hooks) {
  std::vector<ChangeOutcome> outcomes(plan.changes.size());
  Applier applier(c, file, plan);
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
    sideBySide(groups.size(), kRequestsInFlight,
               [&](size_t, size_t g) { applier.Group(changes, groups[g], outcomes, hooks); });
    if (hooks.phase_done) hooks.phase_done(first, last, outcomes);
    first = last;
  }
  return outcomes;
}

}  // namespace cmd
