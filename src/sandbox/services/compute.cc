// The sandbox's ComputeService: instances with their lifecycle; every change starts an
// operation.
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>

#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Serves instances from creation to deletion on records kept in the World. A change checks its
// input, saves the instance, then calls StartOperation with the state the instance is to end in,
// and answers with that operation. Changes to an existing instance load it through LiveInstance,
// which refuses one being deleted, while plain reads use LoadInstance and still see it. The simple
// lifecycle calls share Action, which for a deletion also frees whatever pointed at the instance.
Instance LoadInstance(World& w, const Caller& c, const std::string& id) {
  return Load<Instance>(w, c, id);
}

}  // namespace

// Loads an instance that may still be changed. It stands outside the unnamed namespaces around it
// so that other files can link to it, hence the fully qualified types.
orbelin::v1::Instance LiveInstance(World& w, const Caller& c, const std::string& id) {
  orbelin::v1::Instance in = Load<orbelin::v1::Instance>(w, c, id);
  if (in.state() == orbelin::v1::RESOURCE_STATE_DELETING) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION, fmt::format("instance {} is being deleted", id));
  }
  return in;
}

namespace {

class ComputeImpl final : public Handlers<ComputeService> {
 public:
  using Handlers::Handlers;

  // All checks come before NewID and Save, so a refused request leaves neither a row nor an
  // attachment behind.
  grpc::Status CreateInstance(grpc::ServerContext* ctx, const CreateInstanceRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      if (req->instance().name().empty()) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "an instance needs a name");
      }
      CheckName(req->instance().name(), "the instance name");
      CheckInstanceType(w_, req->instance().instance_type());
      CheckRegion(w_, req->instance().region());
      CheckImage(w_, c, req->instance().image());
      // References must name what exists in the caller's app (another tenant's firewall is
      // not found); what the service assigns is never taken from the caller.
      for (const std::string& key : req->instance().ssh_keys()) Load<SshKey>(w_, c, key);
      // The key pair is optional, unlike the entries of ssh_keys, which are all looked up. The
      // loaded key is dropped: the call is made for its refusal.
      if (!req->instance().key_pair().empty()) Load<SshKey>(w_, c, req->instance().key_pair());
      for (const std::string& fw : req->instance().security_groups()) Load<Firewall>(w_, c, fw);
      Instance in = req->instance();
      // The request is copied whole, so any field the service owns must be cleared here or
      // overwritten below, as the id, app, org, state, private IP and timestamps are.
      for (auto* assigned :
           {in.mutable_public_ip(), in.mutable_public_dns(), in.mutable_private_dns()}) {
        assigned->clear();
      }
      in.set_id(NewID<Instance>(w_));
      in.set_app(c.app);
      in.set_org(c.tenant);
      in.set_state(RESOURCE_STATE_PROVISIONING);
      // Needs the id set above: the digits after its first two characters choose the last number,
      // which stays within 2 to 251. Number 7 gives 9, and 250 wraps round to 2.
      in.set_private_ip(fmt::format("10.0.0.{}", 2 + std::stoi(in.id().substr(2)) % 250));
      *in.mutable_created_at() = Now();
      *in.mutable_updated_at() = in.created_at();
      // Each firewall once, attached as firewall attach attaches it.
      auto* firewalls = in.mutable_security_groups();
      // Runs from the back so that a deletion does not shift entries still to be visited, and
      // keeps the first of equal entries. For a, b, a: index 2 finds a at the front and goes,
      // index 1 finds no b before it and stays.
      for (int i = firewalls->size() - 1; i > 0; --i) {
        if (std::find(firewalls->begin(), firewalls->begin() + i, firewalls->Get(i)) !=
            firewalls->begin() + i) {
          firewalls->DeleteSubrange(i, 1);
        }
      }
      Save(w_, in);
      for (const std::string& fw : in.security_groups()) {
        // The row id is firewall, bar, instance. ReleaseWhatItHolds finds the rows by that ending,
        // so the two must change together.
        w_.store->Put(kFirewallAttachmentRows, c.app, fw + "|" + in.id(), fw);
      }
      *resp = StartOperation(w_, c, "create", in, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status GetInstance(grpc::ServerContext* ctx, const GetInstanceRequest* req,
                           Instance* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = LoadInstance(w_, c, req->id()); });
  }

  grpc::Status ListInstances(grpc::ServerContext* ctx, const ListInstancesRequest* req,
                             ListInstancesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_instances(), resp->mutable_meta());
    });
  }

  // The handlers from here to DeleteInstance differ only in what they pass to Action: the
  // operation's verb, the state saved at once and the state to end in.
  grpc::Status StartInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                             Operation* resp) override {
    return Action(ctx, __func__, "start", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING,
                  resp);
  }
  grpc::Status StopInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                            Operation* resp) override {
    return Action(ctx, __func__, "stop", req->id(), RESOURCE_STATE_STOPPING, RESOURCE_STATE_STOPPED,
                  resp);
  }
  grpc::Status RebootInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, __func__, "reboot", req->id(), RESOURCE_STATE_PENDING,
                  RESOURCE_STATE_RUNNING, resp);
  }
  // Shares the STOPPING state with StopInstance; only the final state tells a suspended instance
  // from a stopped one.
  grpc::Status SuspendInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                               Operation* resp) override {
    return Action(ctx, __func__, "suspend", req->id(), RESOURCE_STATE_STOPPING,
                  RESOURCE_STATE_SUSPENDED, resp);
  }
  grpc::Status ResumeInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, __func__, "resume", req->id(), RESOURCE_STATE_PENDING,
                  RESOURCE_STATE_RUNNING, resp);
  }
  // RESOURCE_STATE_DELETED as the final state is what makes Action check deletion protection and
  // release attachments.
  grpc::Status DeleteInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, __func__, "delete", req->id(), RESOURCE_STATE_DELETING,
                  RESOURCE_STATE_DELETED, resp);
  }

  grpc::Status ResizeInstance(grpc::ServerContext* ctx, const ResizeInstanceRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Instance in = LiveInstance(w_, c, req->id());
      if (req->instance_type().empty()) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "a resize needs an instance type");
      }
      CheckInstanceType(w_, req->instance_type());
      // A resize does not change the lifecycle state, so the operation ends in the one found here:
      // a stopped instance is still stopped afterwards.
      const ResourceState before = in.state();
      in.set_instance_type(req->instance_type());
      Save(w_, in);
      *resp = StartOperation(w_, c, "resize", in, before);
    });
  }

  // Empty texts keep what the instance has; the rest is taken as sent.
  grpc::Status UpdateInstance(grpc::ServerContext* ctx, const UpdateInstanceRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Instance in = LiveInstance(w_, c, req->id());
      if (!req->name().empty()) in.set_name(req->name());
      if (!req->user_data().empty()) in.set_user_data(req->user_data());
      // Tags are merged: a sent key is added or overwritten, and a key left out stays, so this
      // call cannot remove one.
      for (const auto& [k, v] : req->tags()) (*in.mutable_tags())[k] = v;
      // Taken even when the request leaves it unset, which reads as false and turns protection
      // off.
      in.set_deletion_protection(req->deletion_protection());
      Save(w_, in);
      *resp = StartOperation(w_, c, "update", in, in.state());
    });
  }

  grpc::Status GetSystemLog(grpc::ServerContext* ctx, const GetSystemLogRequest* req,
                            GetSystemLogResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      // LoadInstance and not LiveInstance, so the log can still be read while the instance is
      // being deleted.
      const Instance in = LoadInstance(w_, c, req->id());
      // The text is made up from the record on each call and nothing is stored. The user data
      // shows only as its size in bytes.
      resp->set_content(
          fmt::format("[    0.000000] orbelin sandbox: {} ({}) booted\n"
                      "[    0.100000] cloud-init: {} bytes of user data",
                      in.id(), in.name(), in.user_data().size()));
    });
  }

 private:
  // method: the procedure's name, as logged and as faults name it; verb: the operation's.
  grpc::Status Action(grpc::ServerContext* ctx, const char* method, const char* verb,
                      const std::string& id, ResourceState during, ResourceState after,
                      Operation* resp) {
    return Handle(ctx, method, [&](const Caller& c) {
      Instance in = LiveInstance(w_, c, id);
      // The final state doubles as the sign of a deletion. The check stands before the first Save,
      // so a refusal leaves the instance as it was.
      if (after == RESOURCE_STATE_DELETED && in.deletion_protection()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("instance {} has deletion protection; turn it off first", id));
      }
      in.set_state(during);
      Save(w_, in);
      // Comes after the DELETING state is saved, from which point LiveInstance turns away further
      // changes to this instance.
      if (after == RESOURCE_STATE_DELETED) ReleaseWhatItHolds(c, id);
      *resp = StartOperation(w_, c, verb, in, after);
    });
  }

  // A deleted instance leaves nothing pointing at it: its floating IPs are disassociated, its
  // volumes detached (never deleted with it) and its firewalls detached.
  void ReleaseWhatItHolds(const Caller& c, const std::string& id) {
    for (FloatingIp& ip : AllOf<FloatingIp>(w_, c)) {
      // The loops edit loaded records, so each one changed needs its own Save. Those attached
      // elsewhere are skipped.
      if (ip.attached_to() != id) continue;
      ip.clear_attached_to();
      Save(w_, ip);
    }
    for (Volume& v : AllOf<Volume>(w_, c)) {
      if (v.attached_to() != id) continue;
      v.clear_attached_to();
      Save(w_, v);
    }
    // Attachments have no message of their own to edit, so the rows themselves are deleted. The
    // list covers the caller's app, under which CreateInstance puts them.
    for (const Row& r : w_.store->List(kFirewallAttachmentRows, c.app)) {
      // Tests whether the row id ends in the bar plus the instance id. The size test keeps the
      // start position from going below zero. For f-2|i-7 and i-7, the comparison starts at 7 - 3
      // - 1 = 3, where the bar stands. Including the bar makes the whole id count, not just a
      // matching tail.
      if (r.id.size() > id.size() &&
          r.id.compare(r.id.size() - id.size() - 1, std::string::npos, "|" + id) == 0) {
        w_.store->Delete(kFirewallAttachmentRows, r.id);
      }
    }
  }
};

}  // namespace

// ComputeImpl is hidden in the unnamed namespace, so other files can get one only through this
// function, as a plain grpc::Service.
std::unique_ptr<grpc::Service> NewComputeService(World& w) {
  return std::make_unique<ComputeImpl>(w);
}

}  // namespace sandbox
