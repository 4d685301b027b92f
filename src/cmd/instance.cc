// The instance group: compute instances through the compute service.
#include <fmt/format.h>

#include "cmd/app.h"
#include "cmd/output.h"
#include "text/tabwriter.h"

namespace cmd {
namespace {

using command::Command;
using orbelin::v1::ComputeService;
using Args = std::vector<std::string>;
using ActionMethod = grpc::Status (ComputeService::Stub::*)(
    grpc::ClientContext*, const orbelin::v1::InstanceActionRequest&, orbelin::v1::Operation*);

constexpr const char* kWaitHelp = "wait for the operation to complete";

}  // namespace

std::unique_ptr<Command> App::instanceCmd() {
  auto group = std::make_unique<Command>("instance", "Manage compute instances");
  group->aliases = {"instances"};

  auto list = std::make_unique<Command>("list", "List instances");
  list->run = [this](Command&, const Args&) {
    ClientCall c = client();
    auto resp = orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::ListInstances,
                                 orbelin::v1::ListInstancesRequest());
    text::TabWriter w(out);
    w << "ID\tNAME\tTYPE\tREGION\tSTATE\n";
    for (const auto& in : resp.instances()) {
      w << fmt::format("{}\t{}\t{}\t{}\t{}\n", in.id(), in.name(), in.instance_type(), in.region(),
                       EnumName<orbelin::v1::ResourceState>(in.state()));
    }
    w.Flush();
  };

  auto create = std::make_unique<Command>("create", "Create an instance");
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "instance name (required)");
    auto* type = f.String("type", "c1.small", "instance type");
    auto* image = f.String("image", "alpine-3.20", "image");
    auto* region = f.String("region", "local", "region");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    auto* protection = f.Bool("protection", false, "enable deletion protection");
    auto* wait = f.Bool("wait", false, kWaitHelp);
    create->MarkFlagRequired("name");
    create->run = [=, this](Command&, const Args&) {
      ClientCall c = client();
      orbelin::v1::CreateInstanceRequest req;
      auto* in = req.mutable_instance();
      in->set_user_data(readUserData(*user_data));
      in->set_name(*name);
      in->set_instance_type(*type);
      in->set_image(*image);
      in->set_region(*region);
      in->set_deletion_protection(*protection);
      auto op = orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::CreateInstance,
                                 req);
      out << operationLine(op, true);
      maybeWait(*c.client, c.ctx, op, *wait);
    };
  }

  auto get = std::make_unique<Command>("get <id>", "Get an instance");
  get->args = command::ExactArgs(1);
  get->run = [this](Command&, const Args& args) {
    ClientCall c = client();
    orbelin::v1::GetInstanceRequest req;
    req.set_id(args[0]);
    auto in = orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::GetInstance, req);
    out << fmt::format("{}  name={} type={} region={} state={} ip={}\n", in.id(), in.name(),
                       in.instance_type(), in.region(),
                       EnumName<orbelin::v1::ResourceState>(in.state()), in.private_ip());
  };

  auto resize = std::make_unique<Command>("resize <id>", "Change an instance type");
  resize->args = command::ExactArgs(1);
  {
    auto* type = resize->Flags().String("type", "", "target instance type (required)");
    auto* wait = resize->Flags().Bool("wait", false, kWaitHelp);
    resize->MarkFlagRequired("type");
    resize->run = [=, this](Command&, const Args& args) {
      ClientCall c = client();
      orbelin::v1::ResizeInstanceRequest req;
      req.set_id(args[0]);
      req.set_instance_type(*type);
      auto op = orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::ResizeInstance,
                                 req);
      out << operationLine(op, false);
      maybeWait(*c.client, c.ctx, op, *wait);
    };
  }

  auto update = std::make_unique<Command>("update <id>", "Update name/tags/user-data/protection");
  update->args = command::ExactArgs(1);
  {
    auto& f = update->Flags();
    auto* name = f.String("name", "", "new name");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    auto* protection = f.String("protection", "", "on|off deletion protection");
    auto* wait = f.Bool("wait", false, kWaitHelp);
    update->run = [=, this](Command&, const Args& args) {
      ClientCall c = client();
      orbelin::v1::UpdateInstanceRequest req;
      req.set_user_data(readUserData(*user_data));
      req.set_id(args[0]);
      req.set_name(*name);
      // key=value; a value without "=" or starting with it is skipped; later keys win.
      for (const std::string& tag : *tags) {
        const size_t eq = tag.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        (*req.mutable_tags())[tag.substr(0, eq)] = tag.substr(eq + 1);
      }
      req.set_deletion_protection(*protection == "on");
      auto op = orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::UpdateInstance,
                                 req);
      out << operationLine(op, false);
      maybeWait(*c.client, c.ctx, op, *wait);
    };
  }

  auto log = std::make_unique<Command>("log <id>", "Fetch the system log");
  log->args = command::ExactArgs(1);
  log->run = [this](Command&, const Args& args) {
    ClientCall c = client();
    orbelin::v1::GetSystemLogRequest req;
    req.set_id(args[0]);
    auto resp =
        orbelinsdk::Call(c.ctx, *c.client->Compute, &ComputeService::Stub::GetSystemLog, req);
    out << resp.content() << "\n";
  };

  // The six lifecycle actions share one shape: verb <id>, --wait, one procedure.
  const auto action = [this](const std::string& verb, const std::string& short_help,
                             ActionMethod method) {
    auto cmd = std::make_unique<Command>(verb + " <id>", short_help);
    cmd->args = command::ExactArgs(1);
    auto* wait = cmd->Flags().Bool("wait", false, kWaitHelp);
    cmd->run = [=, this](Command&, const Args& args) {
      ClientCall c = client();
      orbelin::v1::InstanceActionRequest req;
      req.set_id(args[0]);
      auto op = orbelinsdk::Call(c.ctx, *c.client->Compute, method, req);
      out << operationLine(op, false);
      maybeWait(*c.client, c.ctx, op, *wait);
    };
    return cmd;
  };

  group->AddCommand(std::move(list));
  group->AddCommand(std::move(create));
  group->AddCommand(std::move(get));
  group->AddCommand(std::move(resize));
  group->AddCommand(std::move(update));
  group->AddCommand(std::move(log));
  group->AddCommand(action("start", "Start an instance", &ComputeService::Stub::StartInstance));
  group->AddCommand(action("stop", "Stop an instance", &ComputeService::Stub::StopInstance));
  group->AddCommand(action("reboot", "Reboot an instance", &ComputeService::Stub::RebootInstance));
  group->AddCommand(
      action("suspend", "Suspend (hibernate) an instance", &ComputeService::Stub::SuspendInstance));
  group->AddCommand(
      action("resume", "Resume a suspended instance", &ComputeService::Stub::ResumeInstance));
  group->AddCommand(action("delete", "Delete an instance", &ComputeService::Stub::DeleteInstance));
  return group;
}

}  // namespace cmd
