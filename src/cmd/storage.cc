// The storage groups: volumes and snapshots.
#include "cmd/verbs.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;
using Storage = StorageService::Stub;

// Each command is built in a local unique_ptr, given its flags and handler, then moved into cmds,
// so a local such as list is null after its push_back. The printers of list and get hold app by
// reference and run later, so app must outlive the returned group.
std::unique_ptr<Command> volumeCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Captures nothing, so list and get can each copy it into a printer that runs after this
  // function has returned. The size is a bare number of GB and gets its unit here: 20 prints as
  // 20GB.
  const auto line = [](const Volume& v) {
    return kvLine(v.id(), {{"name", v.name()},
                           {"size", fmt::format("{}GB", v.size_gb())},
                           {"type", v.type()},
                           {"state", EnumName<ResourceState>(v.state())},
                           {"attached", v.attached_to()}});
  };
  auto list = newCmd("list", "List volumes");
  list->example =
      R"(  orbelin volume list
  orbelin volume list --jq '.[].id')";
  onCall(app, *list, &Storage::ListVolumes, noFields<ListVolumesRequest>,
         [&app, line](const ListVolumesResponse& r) { printLines(app.out, r.volumes(), line); });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a volume", ExactArgs(1));
  get->example = R"(  orbelin volume get vol-1)";
  onCall(app, *get, &Storage::GetVolume, idFromArg<GetVolumeRequest>,
         [&app, line](const Volume& v) { app.out << line(v); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Create an empty volume");
  create->example = R"(  orbelin volume create --name data --size 20 --wait)";
  {
    // The flag calls return pointers to values that hold the defaults until the command line is
    // parsed. The handler below copies the pointers and reads through them when it runs; reading
    // *size out here would give the default 0.
    auto& f = create->Flags();
    auto* name = f.String("name", "", "volume name (required)");
    auto* size = f.Int64("size", 0, "size in GB (required)");
    auto* type = f.String("type", "", "volume type (gp3|io2|...; default: the provider's)");
    auto* region = f.String("region", "", "region (default: the app's)");
    auto* iops = f.Int32("iops", 0, "provisioned IOPS");
    auto* throughput = f.Int32("throughput", 0, "throughput MB/s");
    create->MarkFlagRequired("name");
    create->MarkFlagRequired("size");
    onOperation(app, *create, &Storage::CreateVolume, Report::WithResource, [=](const Args&) {
      // --size 0 or --size -5 is still a given flag, so the required mark alone does not keep it
      // out. The throw comes before a request exists, so no CreateVolume follows from such a size.
      if (*size <= 0) throw orbelin::Error("--size must be a positive number of GB");
      CreateVolumeRequest r;
      Volume* v = r.mutable_volume();
      v->set_name(*name);
      v->set_size_gb(*size);
      // From here on the fields are set whether or not their flags were given: one left out goes
      // as "" or 0, which by the help text leaves the type to the provider and the region to the
      // app.
      v->set_type(*type);
      v->set_region(*region);
      v->set_iops(*iops);
      v->set_throughput(*throughput);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto del = newCmd("delete <id>", "Delete a volume", ExactArgs(1));
  del->example = R"(  orbelin volume delete vol-1 --yes)";
  onOperation(app, *del, &Storage::DeleteVolume, Report::Short, idFromArg<DeleteVolumeRequest>);
  // nameOf turns GetVolume into the lookup behind the question, in the place where snapshot
  // restore passes a lambda of its own.
  askFirst(app, *del, "Delete volume", nameOf(&Storage::GetVolume));
  cmds.push_back(std::move(del));

  auto modify =
      newCmd("modify <id>", "Modify a volume (resize / type / iops / throughput)", ExactArgs(1));
  modify->example = R"(  orbelin volume modify vol-2 --size 30 --wait)";
  {
    auto& f = modify->Flags();
    auto* size = f.Int64("size", 0, "new size in GB (increase only)");
    auto* type = f.String("type", "", "volume type (gp3|io2|...)");
    auto* iops = f.Int32("iops", 0, "provisioned IOPS");
    auto* throughput = f.Int32("throughput", 0, "throughput MB/s");
    // Unlike create, the lambda does not return a fresh request: readThenWrite hands it r to edit
    // in place, and also takes the GetVolume lookup for the volume as it stands.
    onOperation(app, *modify, &Storage::ModifyVolume, Report::Short,
                readThenWrite<ModifyVolumeRequest>(
                    *modify, getById(&Storage::GetVolume),
                    [=](const Args&, const Given& given, ModifyVolumeRequest& r) {
                      // Tests whether the flag was given, not its value. With --size 30 alone,
                      // size_gb becomes 30 and the other three fields of r stay as they came;
                      // without the tests they would be overwritten with "" and 0. The strings
                      // must match the flag names declared above.
                      if (given("size")) r.set_size_gb(*size);
                      if (given("type")) r.set_type(*type);
                      if (given("iops")) r.set_iops(*iops);
                      if (given("throughput")) r.set_throughput(*throughput);
                    }));
  }
  cmds.push_back(std::move(modify));

  auto attach = newCmd("attach <id>", "Attach a volume to an instance", ExactArgs(1));
  attach->example = R"(  orbelin volume attach vol-2 --instance i-1 --wait)";
  {
    auto* instance = attach->Flags().String("instance", "", "target instance id (required)");
    attach->MarkFlagRequired("instance");
    onOperation(app, *attach, &Storage::AttachVolume, Report::Short, [=](const Args& a) {
      AttachVolumeRequest r;
      // a[0] exists because ExactArgs(1) admits exactly one argument; a looser rule there would
      // need a check here.
      r.set_id(a[0]);
      r.set_instance_id(*instance);
      return r;
    });
  }
  cmds.push_back(std::move(attach));

  auto detach = newCmd("detach <id>", "Detach a volume", ExactArgs(1));
  detach->example =
      R"(  # From a running instance
  orbelin volume detach vol-2 --force --wait)";
  {
    auto* force = detach->Flags().Bool("force", false, "force detach");
    // Written out by hand because the request carries force besides the id, which idFromArg alone
    // would not fill. Without the flag, force goes as false.
    onOperation(app, *detach, &Storage::DetachVolume, Report::Short, [=](const Args& a) {
      DetachVolumeRequest r;
      r.set_id(a[0]);
      r.set_force(*force);
      return r;
    });
  }
  cmds.push_back(std::move(detach));

  return newGroup("volume", "Manage storage volumes", {"volumes"}, std::move(cmds));
}

// Commands that make a new resource (create, create-volume) pass Report::WithResource, and those
// that act on one already there (delete, restore) pass Report::Short. Ownership runs as in
// volumeCmd: locals are moved into cmds, and cmds into the group.
std::unique_ptr<Command> snapshotCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // The src column joins both source fields and counts on one of them being empty: "vol-1" and ""
  // give vol-1. There is no separator, so two filled fields would run together.
  const auto line = [](const Snapshot& s) {
    return kvLine(s.id(), {{"name", s.name()},
                           {"size", fmt::format("{}GB", s.size_gb())},
                           {"status", s.status()},
                           {"origin", s.origin()},
                           {"src", s.source_volume() + s.source_instance()}});
  };
  auto list = newCmd("list", "List snapshots");
  list->example = R"(  orbelin snapshot list)";
  onCall(
      app, *list, &Storage::ListSnapshots, noFields<ListSnapshotsRequest>,
      [&app, line](const ListSnapshotsResponse& r) { printLines(app.out, r.snapshots(), line); });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a snapshot", ExactArgs(1));
  get->example = R"(  orbelin snapshot get snap-1)";
  onCall(app, *get, &Storage::GetSnapshot, idFromArg<GetSnapshotRequest>,
         [&app, line](const Snapshot& s) { app.out << line(s); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Create a snapshot from a volume or instance");
  create->example = R"(  orbelin snapshot create --from-volume vol-1 --name before-upgrade --wait)";
  {
    // None of these flags is marked required, so a call with neither source, or with both, passes
    // the client and reaches the server as given, a missing one as an empty string.
    auto& f = create->Flags();
    auto* volume = f.String("from-volume", "", "source volume id");
    auto* instance = f.String("from-instance", "", "source instance id");
    auto* name = f.String("name", "", "snapshot name");
    auto* description = f.String("description", "", "snapshot description");
    // The server decides which source counts; the client sends what was given.
    onOperation(app, *create, &Storage::CreateSnapshot, Report::WithResource, [=](const Args&) {
      CreateSnapshotRequest r;
      r.set_source_volume_id(*volume);
      r.set_source_instance_id(*instance);
      r.set_name(*name);
      r.set_description(*description);
      return r;
    });
  }
  cmds.push_back(std::move(create));

  auto del = newCmd("delete <id>", "Delete a snapshot", ExactArgs(1));
  del->example = R"(  orbelin snapshot delete snap-1 --yes)";
  onOperation(app, *del, &Storage::DeleteSnapshot, Report::Short, idFromArg<DeleteSnapshotRequest>);
  askFirst(app, *del, "Delete snapshot", nameOf(&Storage::GetSnapshot));
  cmds.push_back(std::move(del));

  auto restore =
      newCmd("restore <id>", "Restore a volume/instance in place from a snapshot", ExactArgs(1));
  restore->example = R"(  orbelin snapshot restore snap-1 --wait)";
  onOperation(app, *restore, &Storage::RestoreVolumeFromSnapshot, Report::Short,
              idFromArg<RestoreVolumeFromSnapshotRequest>);
  // Restoring replaces what the volume holds now: asked like a delete.
  askFirst(app, *restore, "Restore from snapshot", [](const ClientCall& c, const std::string& id) {
    // The prompt needs more than a name here, so the snapshot itself is read: the command line
    // holds just the snapshot's id, while the volume or instance about to be overwritten is known
    // from the snapshot's own fields.
    GetSnapshotRequest get;
    get.set_id(id);
    const Snapshot s = c.call(&Storage::GetSnapshot, get);
    About about{s.name(), {}};
    // The two sources are tested separately, so each one that is set adds its own warning. A
    // snapshot of vol-1 gives "what volume vol-1 holds now is replaced"; with neither set, about
    // carries the name and no consequences.
    if (!s.source_volume().empty()) {
      about.consequences.push_back(
          fmt::format("what volume {} holds now is replaced", s.source_volume()));
    }
    if (!s.source_instance().empty()) {
      about.consequences.push_back(
          fmt::format("what instance {} holds now is replaced", s.source_instance()));
    }
    return about;
  });
  cmds.push_back(std::move(restore));

  auto create_volume =
      newCmd("create-volume <id>", "Create a NEW volume from a snapshot", ExactArgs(1));
  create_volume->example = R"(  orbelin snapshot create-volume snap-1 --name data-copy --wait)";
  {
    // The name is optional, and without the flag an empty one is sent. The id argument is the
    // snapshot's, not that of the volume to be made.
    auto* name = create_volume->Flags().String("name", "", "new volume name");
    onOperation(app, *create_volume, &Storage::CreateVolumeFromSnapshot, Report::WithResource,
                [=](const Args& a) {
                  CreateVolumeFromSnapshotRequest r;
                  r.set_id(a[0]);
                  r.set_name(*name);
                  return r;
                });
  }
  cmds.push_back(std::move(create_volume));

  return newGroup("snapshot", "Manage disk backups (snapshots)", {"snapshots", "snap"},
                  std::move(cmds));
}

}  // namespace cmd
