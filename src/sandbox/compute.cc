// The compute and operation services of the sandbox: instances with their lifecycle, and the
// operations that every change starts.
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/operations.grpc.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "sandbox/world.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Answers the instance and operation calls from records held in the store of one shared World.
// Each call runs its body inside World::Handle, which hands it the Caller that lookups and
// listings are made for. A change loads the instance (create builds it from the request), checks
// what was asked, saves the record and only then calls StartOperation, whose Operation is the
// reply. The lifecycle calls from start to delete share Action and differ in their verb and pair
// of states. The second service reads operations back by id or as a list.
Instance LoadInstance(World& w, const Caller& c, const std::string& id) {
  return Load<Instance>(w, c, "instance", "instance", id);
}

class ComputeImpl final : public ComputeService::Service {
 public:
  explicit ComputeImpl(World& w) : w_(w) {}

  grpc::Status CreateInstance(grpc::ServerContext* ctx, const CreateInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "CreateInstance", [&](const Caller& c) {
      // Tested ahead of CheckName so that a missing name gets its own message. The steps below
      // rely on Refuse not returning.
      if (req->instance().name().empty()) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "an instance needs a name");
      }
      CheckName(req->instance().name(), "the instance name");
      CheckInstanceType(w_, req->instance().instance_type());
      CheckRegion(w_, req->instance().region());
      CheckImage(w_, c, req->instance().image());
      // The request's instance is the starting point, so fields not set below are stored as the
      // client sent them. Id, app, org, state, private IP and both times are overwritten, whatever
      // the client put there.
      Instance in = req->instance();
      in.set_id(w_.store->NextID("i-"));
      in.set_app(c.app);
      in.set_org(c.tenant);
      // The stored record says PROVISIONING; RUNNING is passed only to StartOperation, as the
      // state the create leads to.
      in.set_state(RESOURCE_STATE_PROVISIONING);
      in.set_private_ip(fmt::format("10.0.0.{}", 2 + std::stoi(in.id().substr(2)) % 250));
      *in.mutable_created_at() = TimeUtil::GetCurrentTime();
      *in.mutable_updated_at() = in.created_at();
      Save(w_, "instance", in);
      *resp = w_.StartOperation(c, "create", "instance", in.id(), RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status GetInstance(grpc::ServerContext* ctx, const GetInstanceRequest* req,
                           Instance* resp) override {
    return w_.Handle(ctx, "GetInstance",
                     [&](const Caller& c) { *resp = LoadInstance(w_, c, req->id()); });
  }

  grpc::Status ListInstances(grpc::ServerContext* ctx, const ListInstancesRequest*,
                             ListInstancesResponse* resp) override {
    // The request is left unnamed because nothing in it is read: there is no filter or paging
    // here.
    return w_.Handle(ctx, "ListInstances", [&](const Caller& c) {
      ListInto(w_, c, "instance", resp->mutable_instances());
    });
  }

  grpc::Status StartInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                             Operation* resp) override {
    return Action(ctx, "StartInstance", "start", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  grpc::Status StopInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                            Operation* resp) override {
    return Action(ctx, "StopInstance", "stop", req->id(), RESOURCE_STATE_STOPPING, RESOURCE_STATE_STOPPED, resp);
  }
  // Passes the same two states as a start, so only the verb in the operation tells them apart.
  grpc::Status RebootInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "RebootInstance", "reboot", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  grpc::Status SuspendInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                               Operation* resp) override {
    return Action(ctx, "SuspendInstance", "suspend", req->id(), RESOURCE_STATE_STOPPING, RESOURCE_STATE_SUSPENDED,
                  resp);
  }
  grpc::Status ResumeInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "ResumeInstance", "resume", req->id(), RESOURCE_STATE_PENDING, RESOURCE_STATE_RUNNING, resp);
  }
  // Passing DELETED as the final state is what makes Action check deletion protection and release
  // attached resources; no other lifecycle call triggers either.
  grpc::Status DeleteInstance(grpc::ServerContext* ctx, const InstanceActionRequest* req,
                              Operation* resp) override {
    return Action(ctx, "DeleteInstance", "delete", req->id(), RESOURCE_STATE_DELETING, RESOURCE_STATE_DELETED, resp);
  }

  grpc::Status ResizeInstance(grpc::ServerContext* ctx, const ResizeInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "ResizeInstance", [&](const Caller& c) {
      Instance in = LoadInstance(w_, c, req->id());
      if (req->instance_type().empty()) {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "a resize needs an instance type");
      }
      CheckInstanceType(w_, req->instance_type());
      // A resize leaves the state alone, so the current one is also the operation's final state: a
      // STOPPED instance is still STOPPED afterwards.
      const ResourceState before = in.state();
      in.set_instance_type(req->instance_type());
      Save(w_, "instance", in);
      *resp = w_.StartOperation(c, "resize", "instance", in.id(), before);
    });
  }

  // Empty texts keep what the instance has; the rest is taken as sent.
  grpc::Status UpdateInstance(grpc::ServerContext* ctx, const UpdateInstanceRequest* req,
                              Operation* resp) override {
    return w_.Handle(ctx, "UpdateInstance", [&](const Caller& c) {
      Instance in = LoadInstance(w_, c, req->id());
      if (!req->name().empty()) in.set_name(req->name());
      if (!req->user_data().empty()) in.set_user_data(req->user_data());
      // Tags are merged, not replaced: {a:1, b:2} updated with {b:3} becomes {a:1, b:3}. A key the
      // request omits stays, so this call cannot remove one.
      for (const auto& [k, v] : req->tags()) (*in.mutable_tags())[k] = v;
      // A request that leaves this field out reads as false and turns protection off, so a caller
      // who only renames must send true again to keep it.
      in.set_deletion_protection(req->deletion_protection());
      Save(w_, "instance", in);
      *resp = w_.StartOperation(c, "update", "instance", in.id(), in.state());
    });
  }

  // The log is made up from the stored record on each call. User data shows only as its size in
  // bytes, never its content.
  grpc::Status GetSystemLog(grpc::ServerContext* ctx, const GetSystemLogRequest* req,
                            GetSystemLogResponse* resp) override {
    return w_.Handle(ctx, "GetSystemLog", [&](const Caller& c) {
      const Instance in = LoadInstance(w_, c, req->id());
      resp->set_content(fmt::format("[    0.000000] orbelin sandbox: {} ({}) booted\n"
                                    "[    0.100000] cloud-init: {} bytes of user data",
                                    in.id(), in.name(), in.user_data().size()));
    });
  }

 private:
  // method: the procedure's name, as logged and as faults name it; verb: the operation's.
  grpc::Status Action(grpc::ServerContext* ctx, const char* method, const char* verb,
                      const std::string& id, ResourceState during, ResourceState after,
                      Operation* resp) {
    return w_.Handle(ctx, method, [&](const Caller& c) {
      Instance in = LoadInstance(w_, c, id);
      // Comes before the first save, so a refused delete leaves the record and its attachments
      // untouched.
      if (after == RESOURCE_STATE_DELETED && in.deletion_protection()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("instance {} has deletion protection; turn it off first", id));
      }
      // The passing state is saved before the operation starts; the final one goes only to
      // StartOperation.
      in.set_state(during);
      Save(w_, "instance", in);
      // Attachments are released within the delete call itself, before its operation is started.
      if (after == RESOURCE_STATE_DELETED) ReleaseWhatItHolds(c, id);
      *resp = w_.StartOperation(c, verb, "instance", id, after);
    });
  }

  // A deleted instance leaves nothing pointing at it: its floating IPs are disassociated, its
  // volumes detached (never deleted with it) and its firewalls detached.
  void ReleaseWhatItHolds(const Caller& c, const std::string& id) {
    for (const Row& r : w_.store->List("floating_ip", c.app)) {
      FloatingIp ip;
      // Parsing comes first, so attached_to is read only from a complete message; a row that does
      // not parse is skipped and stays as stored.
      if (!ip.ParseFromString(r.data) || ip.attached_to() != id) continue;
      ip.clear_attached_to();
      Save(w_, "floating_ip", ip);
    }
    for (const Row& r : w_.store->List("volume", c.app)) {
      Volume v;
      if (!v.ParseFromString(r.data) || v.attached_to() != id) continue;
      v.clear_attached_to();
      Save(w_, "volume", v);
    }
    for (const Row& r : w_.store->List("firewall_attachment", c.app)) {
      // Matches row ids whose last part is this instance. For id i-7, the row fw-2|i-7 has 8
      // characters, so the comparison starts at 8 - 3 - 1 = 4 and finds "|i-7"; a row ending in
      // |i-17 does not match. The length test must come first: with a row id no longer than id,
      // the unsigned subtraction would wrap and compare would throw.
      if (r.id.size() > id.size() && r.id.compare(r.id.size() - id.size() - 1, std::string::npos,
                                                  "|" + id) == 0) {
        // An attachment is a row of its own, so it is removed whole, where IPs and volumes are
        // kept and only lose their link.
        w_.store->Delete("firewall_attachment", r.id);
      }
    }
  }

  World& w_;
};

// Read-only: operations come from the StartOperation calls of the changes, and a client follows
// one by asking for its id here.
class OperationsImpl final : public OperationService::Service {
 public:
  explicit OperationsImpl(World& w) : w_(w) {}

  grpc::Status GetOperation(grpc::ServerContext* ctx, const GetOperationRequest* req,
                            Operation* resp) override {
    return w_.Handle(ctx, "GetOperation", [&](const Caller& c) {
      *resp = Load<Operation>(w_, c, "operation", "operation", req->id());
    });
  }

  grpc::Status ListOperations(grpc::ServerContext* ctx, const ListOperationsRequest*,
                              ListOperationsResponse* resp) override {
    return w_.Handle(ctx, "ListOperations", [&](const Caller& c) {
      ListInto(w_, c, "operation", resp->mutable_operations());
    });
  }

 private:
  World& w_;
};

}  // namespace

// Both services keep a reference to w, so it must outlive them. A gRPC server does not own the
// services registered with it, so the caller must keep the returned vector alive while the server
// runs.
std::vector<std::unique_ptr<grpc::Service>> ComputeServices(World& w) {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<ComputeImpl>(w));
  out.push_back(std::make_unique<OperationsImpl>(w));
  return out;
}

}  // namespace sandbox
