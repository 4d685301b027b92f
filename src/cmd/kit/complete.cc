// Shell completion of resource ids and flag values. A completion runs while the user waits at a
// prompt, so each makes at most one call with a short deadline, uses only a stored session
// (never a refresh, never a sign-in), and offers nothing when anything fails.
#include "cmd/kit/complete.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <map>
#include <string>

#include "cliconf/config.h"
#include "cmd/kit/verbs.h"
#include "orbelin/v1/catalog.grpc.pb.h"
#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/iam.grpc.pb.h"
#include "orbelin/v1/image.grpc.pb.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "orbelin/v1/operations.grpc.pb.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {
namespace {

using google::protobuf::Message;
using Candidates = std::vector<std::string>;
using Named = std::vector<std::pair<std::string, std::string>>;
using namespace orbelin::v1;

// The four functions that make a request each build their own context from this. The clock starts
// after the quick client is made, so the time that takes is not counted.
constexpr std::chrono::seconds kCompletionTimeout{2};

// A candidate line: the value, and after a tab what helps to choose it.
std::string candidate(const std::string& value, const std::string& description) {
  // A description that adds nothing is dropped: an id "r1" named "r1" gives "r1", not "r1<TAB>r1".
  if (description.empty() || description == value) return value;
  return value + "\t" + description;
}

// The (id, name) of a list through c: its first page (one request, bounded as every list is:
// what is parsed to offer a Tab fits in memory), or every page.
template <typename Stub, typename Request, typename Response>
Named listOf(const ClientCall& c, Method<Stub, Request, Response> method, bool first_page) {
  // Only this branch calls through method. Below, it serves just to deduce Request and Response,
  // and the tokens for further pages are dropped with the function's locals.
  if (!first_page) return namedItems(c.call(method, Request()));
  Response answer;
  orbelinsdk::PageTokens tokens;
  orbelinsdk::CallPage(c.ctx, *c.client, Request(), &answer, tokens);
  return namedItems(answer);
}

// The services of the app in force (--app, else the stored one): one request.
Candidates services(App& app) {
  const std::string in = !app.app.empty() ? app.app : cliconf::Load().App;
  // With no app to list under, this returns before a client is made, so no request goes out.
  if (in.empty()) return {};
  std::shared_ptr<rest::Client> client = app.quick_rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kCompletionTimeout);
  Candidates out;
  for (const wire::Service& s : client->Services(ctx, in)) out.push_back(candidate(s.ID, s.Name));
  return out;
}

// The containers of the service the command names (its first argument): one request.
Candidates containers(App& app, const Command& cmd) {
  if (cmd.completion_args.empty()) return {};
  std::shared_ptr<rest::Client> client = app.quick_rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kCompletionTimeout);
  Candidates out;
  for (const auto& k : client->Workload(ctx, cmd.completion_args[0]).Containers) {
    out.push_back(candidate(k.Name, k.Image));
  }
  return out;
}

// Unlike services and containers this needs no app and no argument: the list is part of the answer
// about the caller.
Candidates tenants(App& app) {
  std::shared_ptr<rest::Client> client = app.quick_rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kCompletionTimeout);
  Candidates out;
  for (const wire::TenantAccess& t : client->Me(ctx).Tenants) {
    out.push_back(candidate(t.ID, t.Name));
  }
  return out;
}

}  // namespace

// Works by reflection, so one function reads every list answer whatever its message type; a new
// list needs no code here as long as its items carry a string id.
std::vector<std::pair<std::string, std::string>> namedItems(const Message& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* desc = answer.GetDescriptor();
  const auto* refl = answer.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    // Plain fields such as a page token are not repeated, and repeated scalars have no message
    // type. A map passes both tests, since reflection shows it as repeated entry messages, so it
    // is ruled out by name.
    if (!f->is_repeated() || f->message_type() == nullptr || f->is_map()) continue;
    for (int j = 0; j < refl->FieldSize(answer, f); ++j) {
      const Message& item = refl->GetRepeatedMessage(answer, f, j);
      const auto text = [&item](const char* name) -> std::string {
        const auto* field = item.GetDescriptor()->FindFieldByName(name);
        // Reflection's GetString aborts the process on a field that is repeated or not a string,
        // so the type is checked first. An absent field reads as empty, which lets the fallbacks
        // below go on.
        if (field == nullptr || field->is_repeated() ||
            field->type() != google::protobuf::FieldDescriptor::TYPE_STRING) {
          return "";
        }
        return item.GetReflection()->GetString(item, field);
      };
      const std::string id = text("id");
      if (id.empty()) continue;
      std::string name = text("name");
      // The first text that is not empty wins. If all three are empty the pair keeps an empty
      // name, and candidate then offers the id alone.
      if (name.empty()) name = text("address");
      if (name.empty()) name = text("action");
      out.emplace_back(id, name);
    }
  }
  return out;
}

// acceptNames reads this table too, so an entry added here also lets the flag take a resource's
// name in place of its id.
const std::vector<std::pair<std::string, Ids>>& flagNames() {
  static const std::vector<std::pair<std::string, Ids>> flags = {
      {"instance", Ids::Instance},      {"from-instance", Ids::Instance},
      {"region", Ids::Region},          {"image", Ids::Image},
      {"ssh-key", Ids::SshKey},         {"firewall", Ids::Firewall},
      {"volume", Ids::Volume},          {"from-volume", Ids::Volume},
      {"floating-ip", Ids::FloatingIp},
  };
  return flags;
}

std::optional<Ids> firstArgNames(const Command& group, const Command& cmd,
                                 const std::map<const Command*, Ids>& group_ids) {
  // "get <id>", "attach <firewall-id>", "rename <tenant-id> <name>": the group's own ids.
  const auto kind = group_ids.find(&group);
  const std::string& use = cmd.use;
  const size_t open = use.find(" <");
  // Must come before the compares: with no " <" in the use line, open is npos and compare would
  // throw.
  if (kind == group_ids.end() || open == std::string::npos) return std::nullopt;
  // Only the first placeholder counts. For "attach <firewall-id>" in group "firewall", open is 6,
  // and the 11 characters from 8 are "firewall-id", a match. "get <name> <id>" gives none.
  if (use.compare(open, 5, " <id>") == 0 ||
      use.compare(open + 2, group.Name().size() + 3, group.Name() + "-id") == 0) {
    return kind->second;
  }
  return std::nullopt;
}

// resolve in names.cc dereferences the result unchecked, so each kind that word() names there must
// have a case here that returns a list.
std::optional<Named> listNamed(const ClientCall& c, Ids kind, bool first_page) {
  switch (kind) {
    case Ids::Instance:
      return listOf(c, &ComputeService::Stub::ListInstances, first_page);
    case Ids::Volume:
      return listOf(c, &StorageService::Stub::ListVolumes, first_page);
    case Ids::Snapshot:
      return listOf(c, &StorageService::Stub::ListSnapshots, first_page);
    case Ids::BackupPolicy:
      return listOf(c, &StorageService::Stub::ListBackupPolicies, first_page);
    case Ids::Image:
      return listOf(c, &ImageService::Stub::ListImages, first_page);
    case Ids::SshKey:
      return listOf(c, &NetworkService::Stub::ListSshKeys, first_page);
    case Ids::Firewall:
      return listOf(c, &NetworkService::Stub::ListFirewalls, first_page);
    case Ids::FloatingIp:
      return listOf(c, &NetworkService::Stub::ListFloatingIps, first_page);
    case Ids::App:
      return listOf(c, &IamService::Stub::ListApps, first_page);
    case Ids::InstanceType:
      return listOf(c, &CatalogService::Stub::ListInstanceTypes, first_page);
    case Ids::Region:
      return listOf(c, &CatalogService::Stub::ListRegions, first_page);
    case Ids::Operation:
      return listOf(c, &OperationService::Stub::ListOperations, first_page);
    case Ids::Service:
    case Ids::Tenant:
      break;  // over the REST API
  }
  return std::nullopt;
}

Candidates completeIds(App& app, Ids kind) {
  if (kind == Ids::Service) return services(app);
  if (kind == Ids::Tenant) return tenants(app);
  ClientCall c = app.quick_client();
  auto [ctx, cancel] = net::WithTimeout(c.ctx, kCompletionTimeout);
  // listOf takes its context from c, so the deadline holds only once it is put into this local
  // copy.
  c.ctx = ctx;
  Candidates out;
  // value_or returns the list by value, so it lives through the loop; dereferencing the temporary
  // optional here could leave the loop on a destroyed list.
  for (const auto& [id, name] : listNamed(c, kind, true).value_or(Named{})) {
    out.push_back(candidate(id, name));
  }
  return out;
}

// The closure keeps a reference to app, so app must outlive the command tree.
void completeFirstArg(App& app, Command& cmd, Ids kind) {
  cmd.complete_args = [&app, kind](Command&, const std::vector<std::string>& args,
                                   const std::string&) -> Candidates {
    // args holds the words already given, so later arguments get no ids. The word being typed is
    // ignored: the whole page is returned, unfiltered.
    if (!args.empty()) return {};
    return completeIds(app, kind);
  };
}

void completeFlag(App& app, Command& cmd, const std::string& flag, Ids kind) {
  cli::Flag* f = cmd.FindFlag(flag);
  // A command without the flag is left as it is, which lets addCompletions try every name on every
  // command.
  if (f == nullptr) return;
  f->complete = [&app, kind](const std::string&) { return completeIds(app, kind); };
}

// Run this once the tree is complete: it visits only the groups and commands present now, two
// levels deep. group_ids is keyed by address, so its keys must be the very group objects under
// root.
void addCompletions(App& app, Command& root, const std::map<const Command*, Ids>& group_ids) {
  completeFlag(app, root, "app", Ids::App);
  for (const auto& group : root.Commands()) {
    for (const auto& cmd : group->Commands()) {
      if (auto kind = firstArgNames(*group, *cmd, group_ids)) completeFirstArg(app, *cmd, *kind);
      // The first argument is attached above this line, so admin commands still get that; they
      // skip all the flag completers below.
      if (group->Name() == "admin") continue;  // operators' flags name catalog rows
      for (const auto& [flag, ids] : flagNames()) completeFlag(app, *cmd, flag, ids);
      if (group->Name() == "instance") completeFlag(app, *cmd, "type", Ids::InstanceType);
      if (cli::Flag* f = cmd->Flags().Lookup("container"); f != nullptr) {
        // The completer reads completion_args through this pointer when Tab is pressed, not now,
        // so the command must stay at this address.
        Command* self = cmd.get();
        f->complete = [&app, self](const std::string&) { return containers(app, *self); };
      }
    }
  }
}

}  // namespace cmd
