// The snapshot group: point-in-time copies of volumes and instances.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;
using Storage = StorageService::Stub;

// Builds the snapshot command group by pairing each subcommand with one Storage stub method and a
// function that makes its request from the arguments or flags. Reads are registered through onCall
// with a printer for the response, changes through onOperation with a Report kind, and delete and
// restore also get a question through askFirst. Each command is set up completely before it is
// moved into cmds, which goes to newGroup at the end.
std::unique_ptr<Command> snapshotCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Shared by list and get, so a snapshot's line is built from the same columns in both. It
  // captures nothing, so the handlers can hold copies of it.
  const auto line = [](const Snapshot& s, const Rows& rows) {
    return rows.kvLine(s.id(), wire::SnapshotColumns(), s);
  };
  auto list = newCmd("list", "List snapshots");
  list->example = R"(  orbelin snapshot list)";
  const ColumnFlags columns = addColumnFlags(*list);
  // The handler outlives this function, so line and columns are captured by value; app is held by
  // reference and must outlive the command.
  onCall(app, *list, &Storage::ListSnapshots, noFields<ListSnapshotsRequest>,
         [&app, line, columns](const ListSnapshotsResponse& r, const Rows& rows) {
           printListed(app, rows, columns, r.snapshots(), wire::SnapshotColumns(), line);
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a snapshot", ExactArgs(1));
  get->example = R"(  orbelin snapshot get snap-1)";
  onCall(app, *get, &Storage::GetSnapshot, idFromArg<GetSnapshotRequest>,
         [&app, line](const Snapshot& s, const Rows& rows) { app.out << line(s, rows); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Create a snapshot from a volume or instance");
  create->example = R"(  orbelin snapshot create --from-volume vol-1 --name before-upgrade --wait)";
  {
    auto& f = create->Flags();
    // These are pointers to flag values that parsing fills in later. The lambda below copies the
    // pointers and reads through them only when it builds the request.
    auto* volume = f.String("from-volume", "", "source volume id");
    auto* instance = f.String("from-instance", "", "source instance id");
    auto* name = f.String("name", "", "snapshot name");
    auto* description = f.String("description", "", "snapshot description");
    // The server decides which source counts; the client sends what was given.
    onOperation(app, *create, &Storage::CreateSnapshot, Report::WithResource, [=](const Args&) {
      // With only --from-volume vol-1, the volume id is "vol-1" and the other three fields are set
      // to empty strings.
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
    GetSnapshotRequest get;
    get.set_id(id);
    // The snapshot is fetched before the question because its source fields determine which
    // consequences are listed.
    const Snapshot s = c.call(&Storage::GetSnapshot, get);
    About about{s.name(), {}};
    if (!s.source_volume().empty()) {
      about.consequences.push_back(
          fmt::format("what volume {} holds now is replaced", s.source_volume()));
    }
    // Tested independently of the volume: a snapshot with both sources lists two consequences, one
    // with neither lists none and leaves just the name.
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
    auto* name = create_volume->Flags().String("name", "", "new volume name");
    onOperation(app, *create_volume, &Storage::CreateVolumeFromSnapshot, Report::WithResource,
                [=](const Args& a) {
                  CreateVolumeFromSnapshotRequest r;
                  // Indexing a[0] relies on ExactArgs(1) above.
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
