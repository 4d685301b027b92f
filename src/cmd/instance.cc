// The instance group: compute instances through the compute service.
#include <optional>

#include "cmd/verbs.h"
#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;
using Compute = ComputeService::Stub;

std::unique_ptr<Command> instanceCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List instances");
  list->example =
      R"(  orbelin instance list
  # The names of the running ones
  orbelin instance list --jq '.[] | select(.state == "RESOURCE_STATE_RUNNING") | .name')";
  onCall(app, *list, &Compute::ListInstances, noFields<ListInstancesRequest>,
         [&app](const ListInstancesResponse& r) {
           printTable(
               app.out, "ID\tNAME\tTYPE\tREGION\tSTATE\n", r.instances(), [](const Instance& in) {
                 return fmt::format("{}\t{}\t{}\t{}\t{}\n", in.id(), in.name(), in.instance_type(),
                                    in.region(), EnumName<ResourceState>(in.state()));
               });
         });
  cmds.push_back(std::move(list));

  auto create = newCmd("create", "Create an instance");
  create->example =
      R"(  orbelin instance create --name web --wait
  orbelin instance create --name db --type c1.small --image alpine-3.20 --protection)";
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "instance name (required)");
    auto* type = f.String("type", "c1.small", "instance type");
    auto* image = f.String("image", "alpine-3.20", "image");
    auto* region = f.String("region", "local", "region");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    auto* protection = f.Bool("protection", false, "enable deletion protection");
    create->MarkFlagRequired("name");
    onOperation(app, *create, &Compute::CreateInstance, Report::WithResource, [=](const Args&) {
      CreateInstanceRequest req;
      auto* in = req.mutable_instance();
      in->set_user_data(readUserData(*user_data));
      in->set_name(*name);
      in->set_instance_type(*type);
      in->set_image(*image);
      in->set_region(*region);
      in->set_deletion_protection(*protection);
      return req;
    });
  }
  cmds.push_back(std::move(create));

  auto get = newCmd("get <id>", "Get an instance", ExactArgs(1));
  get->example =
      R"(  orbelin instance get i-1
  orbelin instance get i-1 -o json)";
  onCall(app, *get, &Compute::GetInstance, idFromArg<GetInstanceRequest>,
         [&app](const Instance& in) {
           app.out << fmt::format("{}  name={} type={} region={} state={} ip={}\n", in.id(),
                                  in.name(), in.instance_type(), in.region(),
                                  EnumName<ResourceState>(in.state()), in.private_ip());
         });
  cmds.push_back(std::move(get));

  auto resize = newCmd("resize <id>", "Change an instance type", ExactArgs(1));
  {
    auto* type = resize->Flags().String("type", "", "target instance type (required)");
    resize->MarkFlagRequired("type");
    onOperation(app, *resize, &Compute::ResizeInstance, Report::Short, [=](const Args& a) {
      ResizeInstanceRequest req;
      req.set_id(a[0]);
      req.set_instance_type(*type);
      return req;
    });
  }
  cmds.push_back(std::move(resize));

  auto update = newCmd("update <id>", "Update name/tags/user-data/protection", ExactArgs(1));
  {
    auto& f = update->Flags();
    auto* name = f.String("name", "", "new name");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    auto* protection = f.Choice("protection", "", {"on", "off"}, "on|off deletion protection");
    // Read-then-write: what the user did not give keeps the instance's value (a rename must
    // not lift deletion protection).
    const Command* self = update.get();
    onOperation(app, *update, &Compute::UpdateInstance, Report::Short,
                ReadFirst{[=](const ClientCall& c, const Args& a) {
                  const Given given(*self);
                  // The file is read and the tags checked before anything is called: key=value,
                  // as create takes them; later keys win. The server merges them into the
                  // instance's.
                  std::optional<std::string> data;
                  if (given("user-data")) data = readUserData(*user_data);
                  UpdateInstanceRequest with_tags;
                  putPairs(*tags, "tag", *with_tags.mutable_tags());
                  auto r =
                      startFrom<UpdateInstanceRequest>(getById(&Compute::GetInstance)(c, a), a);
                  if (data) r.set_user_data(*data);
                  if (given("name")) r.set_name(*name);
                  for (const auto& [key, value] : with_tags.tags())
                    (*r.mutable_tags())[key] = value;
                  if (given("protection")) r.set_deletion_protection(*protection == "on");
                  return r;
                }});
  }
  cmds.push_back(std::move(update));

  auto log = newCmd("log <id>", "Fetch the system log", ExactArgs(1));
  onCall(app, *log, &Compute::GetSystemLog, idFromArg<GetSystemLogRequest>,
         [&app](const GetSystemLogResponse& r) { app.out << r.content() << "\n"; });
  cmds.push_back(std::move(log));

  // The six lifecycle actions share one shape: verb <id>, --wait, one procedure.
  const auto action = [&app](const std::string& verb, const std::string& short_help,
                             Method<Compute, InstanceActionRequest, Operation> method) {
    auto cmd = newCmd(verb + " <id>", short_help, ExactArgs(1));
    onOperation(app, *cmd, method, Report::Short, idFromArg<InstanceActionRequest>);
    return cmd;
  };
  cmds.push_back(action("start", "Start an instance", &Compute::StartInstance));
  cmds.push_back(action("stop", "Stop an instance", &Compute::StopInstance));
  cmds.push_back(action("reboot", "Reboot an instance", &Compute::RebootInstance));
  cmds.push_back(action("suspend", "Suspend (hibernate) an instance", &Compute::SuspendInstance));
  cmds.push_back(action("resume", "Resume a suspended instance", &Compute::ResumeInstance));
  auto del = action("delete", "Delete an instance", &Compute::DeleteInstance);
  del->example =
      R"(  # Asks first at a terminal; --yes does not
  orbelin instance delete i-1 --yes)";
  // The question names what goes with the instance: its floating IPs are disassociated and its
  // volumes detached (they stay).
  askFirst(app, *del, "Delete instance", [](const ClientCall& c, const std::string& id) {
    GetInstanceRequest get;
    get.set_id(id);
    About about{c.call(&Compute::GetInstance, get).name(), {}};
    const auto ips = c.call(&NetworkService::Stub::ListFloatingIps, ListFloatingIpsRequest());
    for (const FloatingIp& ip : ips.ips()) {
      if (ip.attached_to() != id) continue;
      about.consequences.push_back(fmt::format("its floating IP {} is disassociated", ip.id()));
    }
    const auto volumes = c.call(&StorageService::Stub::ListVolumes, ListVolumesRequest());
    for (const Volume& v : volumes.volumes()) {
      if (v.attached_to() != id) continue;
      about.consequences.push_back(fmt::format("volume {} is detached", v.id()));
    }
    return about;
  });
  cmds.push_back(std::move(del));

  return newGroup("instance", "Manage compute instances", {"instances"}, std::move(cmds));
}

}  // namespace cmd
