// The volume group: block volumes, attached to one instance at a time.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;
using Storage = StorageService::Stub;

// Each command is set up through its local pointer and then moved into cmds. The move hands over
// the pointer and leaves the Command where it is, so references to it and its flags stay good. The
// local is null from then on, so flags and handlers must be added before the push_back.
std::unique_ptr<Command> volumeCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Shared by list and get, so a volume reads the same in both. It captures nothing, and each
  // handler keeps its own copy.
  const auto line = [](const Volume& v, const Rows& rows) {
    return rows.kvLine(v.id(), wire::VolumeColumns(), v);
  };
  auto list = newCmd("list", "List volumes");
  list->example =
      R"(  orbelin volume list
  orbelin volume list --jq '.[].id')";
  const ColumnFlags columns = addColumnFlags(*list);
  onCall(app, *list, &Storage::ListVolumes, noFields<ListVolumesRequest>,
         [&app, line, columns](const ListVolumesResponse& r, const Rows& rows) {
           printListed(app, rows, columns, r.volumes(), wire::VolumeColumns(), line);
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a volume", ExactArgs(1));
  get->example = R"(  orbelin volume get vol-1)";
  onCall(app, *get, &Storage::GetVolume, idFromArg<GetVolumeRequest>,
         [&app, line](const Volume& v, const Rows& rows) { app.out << line(v, rows); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Create an empty volume");
  create->example = R"(  orbelin volume create --name data --size 20 --wait)";
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "volume name (required)");
    auto* size = f.Int64("size", 0, "size in GB (required)");
    auto* type = f.String("type", "", "volume type (gp3|io2|...; default: the provider's)");
    auto* region = f.String("region", "", "region (default: the app's)");
    auto* iops = f.Int32("iops", 0, "provisioned IOPS");
    auto* throughput = f.Int32("throughput", 0, "throughput MB/s");
    create->MarkFlagRequired("name");
    create->MarkFlagRequired("size");
    // The capture copies the flag pointers, not their values. Flags are parsed after this function
    // returns, so they must be read inside the handler; reading *size out here would fix it at its
    // default of 0.
    onOperation(app, *create, &Storage::CreateVolume, Report::WithResource, [=](const Args&) {
      // A required flag has to be given, but its value is not judged: --size 0 or --size -5 gets
      // this far and is refused before a request is built.
      if (*size <= 0) throw orbelin::Error("--size must be a positive number of GB");
      CreateVolumeRequest r;
      Volume* v = r.mutable_volume();
      v->set_name(*name);
      v->set_size_gb(*size);
      // From here on the flags are optional and copied without asking whether they were given:
      // left out, type and region are set to "", iops and throughput to 0.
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
    onOperation(app, *modify, &Storage::ModifyVolume, Report::Short,
                readThenWrite<ModifyVolumeRequest>(
                    *modify, getById(&Storage::GetVolume),
                    [=](const Args&, const Given& given, ModifyVolumeRequest& r) {
                      // A field is set just when its flag was given, as the defaults 0 and ""
                      // would otherwise overwrite what r already holds. With --size 30 alone,
                      // size_gb becomes 30 while type, iops and throughput stay as they came.
                      if (given("size")) r.set_size_gb(*size);
                      if (given("type")) r.set_type(*type);
                      if (given("iops")) r.set_iops(*iops);
                      if (given("throughput")) r.set_throughput(*throughput);
                    }));
  }
  cmds.push_back(std::move(modify));

  auto attach = newCmd("attach <id>", "Attach a volume to an instance", ExactArgs(1));
  attach->example = R"(  orbelin volume attach vol-2 --instance i-1 --wait)";
  // The helper is handed the command as well as the flag's help text because it declares the
  // instance flag itself, so no flag is added here.
  onOperation(app, *attach, &Storage::AttachVolume, Report::Short,
              idAndInstance<AttachVolumeRequest>(*attach, "target instance id (required)"));
  cmds.push_back(std::move(attach));

  auto detach = newCmd("detach <id>", "Detach a volume", ExactArgs(1));
  detach->example =
      R"(  # From a running instance
  orbelin volume detach vol-2 --force --wait)";
  {
    auto* force = detach->Flags().Bool("force", false, "force detach");
    // Built by hand because the request carries force besides the id. ExactArgs(1) above is what
    // makes a[0] present, and force is sent as false when the flag is not given.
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

}  // namespace cmd
