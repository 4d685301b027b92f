// The sandbox's StorageService: volumes that attach to instances of their app, snapshots of
// volumes and instances, and backup policies whose runs take snapshots.
#include <fmt/format.h>

#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/storage.grpc.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"
#include "text/quote.h"
#include "text/strconv.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Serves volumes, snapshots and backup policies from stored records. A typical handler loads its
// record, checks it, saves the change and then starts an operation that carries the state to end
// in; creating, updating or deleting a policy answers with the policy itself instead. A volume's
// attached_to field is the link that attach, detach and delete test. Manual snapshots and policy
// runs share Snap, and both ways of using a snapshot go through Available, so it must have
// finished being taken.
Volume LoadVolume(World& w, const Caller& c, const std::string& id) {
  return Load<Volume>(w, c, id);
}

}  // namespace

namespace {

class StorageImpl final : public Handlers<StorageService> {
 public:
  using Handlers::Handlers;

  grpc::Status CreateVolume(grpc::ServerContext* ctx, const CreateVolumeRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      // The whole message the client sent is the starting point, so whatever the service decides
      // for itself has to be overwritten below before the save.
      Volume v = req->volume();
      Require(v.name(), "a volume name");
      // The code after a Refuse relies on it not returning; here and in the other handlers nothing
      // else stops a rejected request from reaching Save.
      if (v.size_gb() <= 0) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "size_gb must be positive");
      Stamp(w_, c, v);
      if (v.region().empty()) v.set_region("local");
      if (v.type().empty()) v.set_type("standard");
      v.set_state(RESOURCE_STATE_PROVISIONING);
      // Only AttachVolume may set this link, because it looks up the instance first. A value sent
      // by the client would make a new volume count as in use.
      v.clear_attached_to();
      Save(w_, v);
      *resp = StartOperation(w_, c, "create", v, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status GetVolume(grpc::ServerContext* ctx, const GetVolumeRequest* req,
                         Volume* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = LoadVolume(w_, c, req->id()); });
  }

  grpc::Status ListVolumes(grpc::ServerContext* ctx, const ListVolumesRequest* req,
                           ListVolumesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_volumes(), resp->mutable_meta());
    });
  }

  grpc::Status AttachVolume(grpc::ServerContext* ctx, const AttachVolumeRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Volume v = LoadVolume(w_, c, req->id());
      const Instance in = LiveInstance(w_, c, req->instance_id());
      // Any present attachment is refused, even one to the same instance, so repeating an attach
      // is an error and not a no-op.
      if (!v.attached_to().empty()) {
        Refuse(
            grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("volume {} is attached to {}; detach it first", v.id(), v.attached_to()));
      }
      // The link is saved now, not when the operation ends. The operation is given the volume's
      // present state as its final one, since attaching is not a change of state.
      v.set_attached_to(in.id());
      Save(w_, v);
      *resp = StartOperation(w_, c, "attach", v, v.state());
    });
  }

  // Without force, a volume in use by a running instance stays.
  grpc::Status DetachVolume(grpc::ServerContext* ctx, const DetachVolumeRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Volume v = LoadVolume(w_, c, req->id());
      if (v.attached_to().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("volume {} is not attached", v.id()));
      }
      if (!req->force()) {
        // Reading the store directly, rather than through Load, lets the detach go ahead when the
        // instance's row is gone or cannot be parsed. Only an instance that parses and is running
        // blocks it.
        if (auto row = w_.store->Get(kRecord<Instance>.kind, v.attached_to())) {
          Instance in;
          if (in.ParseFromString(row->data) && in.state() == RESOURCE_STATE_RUNNING) {
            Refuse(grpc::StatusCode::FAILED_PRECONDITION,
                   fmt::format("volume {} is in use by running instance {}; stop it first or "
                               "force the detach",
                               v.id(), in.id()));
          }
        }
      }
      v.clear_attached_to();
      Save(w_, v);
      *resp = StartOperation(w_, c, "detach", v, v.state());
    });
  }

  grpc::Status ModifyVolume(grpc::ServerContext* ctx, const ModifyVolumeRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Volume v = LoadVolume(w_, c, req->id());
      // Zero means no change of size. For a 50 GB volume, 20 is refused, 50 and 80 pass, and a
      // negative size fails the same test as 20.
      if (req->size_gb() != 0) {
        if (req->size_gb() < v.size_gb()) {
          Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                 fmt::format("volume {} cannot shrink from {} GB to {} GB", v.id(), v.size_gb(),
                             req->size_gb()));
        }
        v.set_size_gb(req->size_gb());
      }
      // Empty and zero mean keep, so this call cannot set iops or throughput back to zero.
      if (!req->type().empty()) v.set_type(req->type());
      if (req->iops() != 0) v.set_iops(req->iops());
      if (req->throughput() != 0) v.set_throughput(req->throughput());
      Save(w_, v);
      *resp = StartOperation(w_, c, "modify", v, v.state());
    });
  }

  grpc::Status DeleteVolume(grpc::ServerContext* ctx, const DeleteVolumeRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Volume v = LoadVolume(w_, c, req->id());
      // There is no force here as there is in DetachVolume: the link must be cleared first,
      // whatever state the instance is in. That way no volume is deleted while it still names an
      // instance.
      if (!v.attached_to().empty()) {
        Refuse(
            grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("volume {} is attached to {}; detach it first", v.id(), v.attached_to()));
      }
      v.set_state(RESOURCE_STATE_DELETING);
      Save(w_, v);
      *resp = StartOperation(w_, c, "delete", v, RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status CreateSnapshot(grpc::ServerContext* ctx, const CreateSnapshotRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      *resp = Snap(c, req->source_volume_id(), req->source_instance_id(), req->name(),
                   req->description(), "manual", &req->tags());
    });
  }

  grpc::Status ListSnapshots(grpc::ServerContext* ctx, const ListSnapshotsRequest* req,
                             ListSnapshotsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_snapshots(), resp->mutable_meta());
    });
  }

  grpc::Status GetSnapshot(grpc::ServerContext* ctx, const GetSnapshotRequest* req,
                           Snapshot* resp) override {
    return Handle(ctx, __func__,
                  [&](const Caller& c) { *resp = Load<Snapshot>(w_, c, req->id()); });
  }

  grpc::Status DeleteSnapshot(grpc::ServerContext* ctx, const DeleteSnapshotRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Snapshot s = Load<Snapshot>(w_, c, req->id());
      // Snapshots track their progress in a status word. Changing it now makes Available refuse
      // the snapshot at once, while the row itself goes when the operation settles.
      s.set_status("deleting");
      Save(w_, s);
      *resp = StartOperation(w_, c, "delete", s, RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status RestoreVolumeFromSnapshot(grpc::ServerContext* ctx,
                                         const RestoreVolumeFromSnapshotRequest* req,
                                         Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Snapshot s = Available(c, req->id());
      // Snap fills source_volume only for snapshots of volumes, so an empty one means the snapshot
      // came from an instance and there is no volume to restore into.
      if (s.source_volume().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("snapshot {} was taken of an instance; create a volume from it instead",
                           s.id()));
      }
      // The operation is aimed at the source volume, not at the snapshot. No field of the volume
      // changes here, which is why there is no Save.
      Volume v = LoadVolume(w_, c, s.source_volume());
      *resp = StartOperation(w_, c, "restore", v, v.state());
    });
  }

  grpc::Status CreateVolumeFromSnapshot(grpc::ServerContext* ctx,
                                        const CreateVolumeFromSnapshotRequest* req,
                                        Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Snapshot s = Available(c, req->id());
      Volume v;
      Stamp(w_, c, v);
      // Without a name in the request, a snapshot called "nightly" gives "nightly-restored". Snap
      // falls back to the snapshot's id for its name, so the part before the suffix is filled in
      // for unnamed snapshots too.
      v.set_name(req->name().empty() ? s.name() + "-restored" : req->name());
      v.set_region(s.region());
      // Size, region and encryption come from the snapshot, not from its source, which may have
      // changed since. A snapshot of an instance has the fixed size set in Snap and no encrypted
      // flag.
      v.set_size_gb(s.size_gb());
      v.set_type("standard");
      v.set_source_snapshot(s.id());
      v.set_encrypted(s.encrypted());
      v.set_state(RESOURCE_STATE_PROVISIONING);
      Save(w_, v);
      *resp = StartOperation(w_, c, "create", v, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status CreateBackupPolicy(grpc::ServerContext* ctx, const CreateBackupPolicyRequest* req,
                                  BackupPolicy* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Require(req->name(), "a policy name");
      // Called for its check alone: the result is dropped, and the policy keeps just the volume's
      // id.
      LoadVolume(w_, c, req->source_volume_id());
      BackupPolicy p;
      Stamp(w_, c, p);
      p.set_name(req->name());
      p.set_source_volume(req->source_volume_id());
      p.set_provider("sandbox");
      // The default has to be in place before next_run_at is worked out below, because Interval
      // reads the schedule back from p. The other operand, created_at, is likewise read from p
      // after Stamp.
      p.set_schedule(req->schedule().empty() ? "daily" : req->schedule());
      p.set_retention_keep(req->retention_keep());
      p.set_retention_days(req->retention_days());
      p.set_enabled(req->enabled());
      *p.mutable_next_run_at() = p.created_at() + Interval(p.schedule());
      Save(w_, p);
      *resp = p;
    });
  }

  grpc::Status ListBackupPolicies(grpc::ServerContext* ctx, const ListBackupPoliciesRequest* req,
                                  ListBackupPoliciesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_policies(), resp->mutable_meta());
    });
  }

  grpc::Status GetBackupPolicy(grpc::ServerContext* ctx, const GetBackupPolicyRequest* req,
                               BackupPolicy* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = Policy(c, req->id()); });
  }

  // Empty texts and zero counts keep what the policy has; enabled is taken as sent.
  grpc::Status UpdateBackupPolicy(grpc::ServerContext* ctx, const UpdateBackupPolicyRequest* req,
                                  BackupPolicy* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      BackupPolicy p = Policy(c, req->id());
      if (!req->name().empty()) p.set_name(req->name());
      // The next run moves only when the schedule changes; the same schedule sent back by a
      // read-then-write update keeps it.
      if (!req->schedule().empty() && req->schedule() != p.schedule()) {
        *p.mutable_next_run_at() = Now() + Interval(req->schedule());
        // This comes after the next run is set because the test above compares with the old
        // schedule; moved ahead of it, the two would always be equal and the next run would never
        // move.
        p.set_schedule(req->schedule());
      }
      if (req->retention_keep() != 0) p.set_retention_keep(req->retention_keep());
      if (req->retention_days() != 0) p.set_retention_days(req->retention_days());
      p.set_enabled(req->enabled());
      *p.mutable_updated_at() = Now();
      Save(w_, p);
      *resp = p;
    });
  }

  grpc::Status DeleteBackupPolicy(grpc::ServerContext* ctx, const DeleteBackupPolicyRequest* req,
                                  BackupPolicy* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      *resp = Policy(c, req->id());
      // The policy is loaded into the reply first, so the caller gets its last contents and the
      // delete has its id. Snapshots it took are not touched.
      w_.store->Delete(kRecord<BackupPolicy>.kind, resp->id());
    });
  }

  grpc::Status RunBackupPolicy(grpc::ServerContext* ctx, const RunBackupPolicyRequest* req,
                               Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      BackupPolicy p = Policy(c, req->id());
      // The time is read once so that the snapshot's name, last_run_at and next_run_at agree. A
      // policy "nightly" run at second 1700000000 names its snapshot "nightly-1700000000". The
      // next run counts from this moment, not from when the run was due.
      const auto now = Now();
      *resp = Snap(c, p.source_volume(), "", fmt::format("{}-{}", p.name(), now.seconds()),
                   "taken by backup policy " + p.id(), "backup-policy", nullptr);
      *p.mutable_last_run_at() = now;
      *p.mutable_next_run_at() = now + Interval(p.schedule());
      // Saved after Snap, so if the snapshot is refused the policy keeps its earlier run times.
      Save(w_, p);
    });
  }

 private:
  // Saves a snapshot as creating and returns the operation that will make it available. The origin
  // tells manual snapshots from those of policies, and tags may be null, as it is for policy runs.
  Operation Snap(const Caller& c, const std::string& volume_id, const std::string& instance_id,
                 const std::string& name, const std::string& description, const std::string& origin,
                 const google::protobuf::Map<std::string, std::string>* tags) {
    // The two tests are equal when both ids are empty or both are given, so this one comparison
    // refuses both cases.
    if (volume_id.empty() == instance_id.empty()) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             "name exactly one of a source volume and a source instance");
    }
    Snapshot s;
    Stamp(w_, c, s);
    if (!volume_id.empty()) {
      // The values are copied, so the snapshot keeps the size and region the volume had now even
      // if the volume is later modified.
      const Volume v = LoadVolume(w_, c, volume_id);
      s.set_source_volume(v.id());
      s.set_size_gb(v.size_gb());
      s.set_region(v.region());
      s.set_encrypted(v.encrypted());
    } else {
      const Instance in = Load<Instance>(w_, c, instance_id);
      s.set_source_instance(in.id());
      // A fixed size for every snapshot of an instance; nothing is read from the instance for it.
      // A volume created from such a snapshot is therefore 20 GB as well.
      s.set_size_gb(20);
      s.set_region(in.region());
    }
    // Needs the id that Stamp gave the snapshot above, so an unnamed snapshot still has a name.
    s.set_name(name.empty() ? s.id() : name);
    s.set_description(description);
    s.set_origin(origin);
    s.set_status("creating");
    if (tags != nullptr) *s.mutable_tags() = *tags;
    Save(w_, s);
    // A snapshot's progress is a word, so the final state is left unspecified and "available" is
    // passed as the final status, which SetState writes into the status field.
    return StartOperation(w_, c, "snapshot", s, RESOURCE_STATE_UNSPECIFIED, "available");
  }

  Snapshot Available(const Caller& c, const std::string& id) {
    Snapshot s = Load<Snapshot>(w_, c, id);
    // Both "creating" and "deleting" are turned away here, so a snapshot can be used only between
    // the end of its create operation and the start of its delete.
    if (s.status() != "available") {
      Refuse(grpc::StatusCode::FAILED_PRECONDITION,
             fmt::format("snapshot {} is {}; wait until it is available", id, s.status()));
    }
    return s;
  }

  BackupPolicy Policy(const Caller& c, const std::string& id) {
    return Load<BackupPolicy>(w_, c, id);
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewStorageService(World& w) {
  return std::make_unique<StorageImpl>(w);
}

}  // namespace sandbox
