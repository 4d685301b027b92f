// Shell completion of resource ids and flag values from the API, for the hidden completion
// command the shell scripts call.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kit/app.h"

namespace cmd {

// What an argument or a flag's value names.
enum class Ids {
  Instance,
  Volume,
  Snapshot,
  BackupPolicy,
  Image,
  SshKey,
  Firewall,
  FloatingIp,
  App,
  Service,
  Tenant,
  InstanceType,
  Region,
  Operation,
};

// What the first argument of cmd (a command of group) names: the group's own ids when its use
// line takes "<id>" or "<group>-id" first; none otherwise.
std::optional<Ids> firstArgNames(const cli::Command& group, const cli::Command& cmd,
                                 const std::map<const cli::Command*, Ids>& group_ids);
// The items of a list answer (its one repeated message field) as (id, name); the address
// (floating IPs) or the action (operations) stands in for a missing name.
std::vector<std::pair<std::string, std::string>> namedItems(
    const google::protobuf::Message& answer);
// The flags that name a resource, wherever they appear outside the operators' commands.
const std::vector<std::pair<std::string, Ids>>& flagNames();

// The (id, name) of every resource of a kind through c, from its list over gRPC: the first page
// only, or every page; none for the kinds listed over the REST API (services, tenants).
std::optional<std::vector<std::pair<std::string, std::string>>> listNamed(const ClientCall& c,
                                                                          Ids kind,
                                                                          bool first_page);

// The ids of one kind as "id<TAB>name" lines: one call through app's quick factories with a
// two-second deadline. Throws on any failure (the completion then offers nothing).
std::vector<std::string> completeIds(App& app, Ids kind);

// Attaches the completers to the tree under root: the first argument of the commands of each
// group in group_ids that take the group's own ids ("<id>" or "<group>-id"), --app, the flags
// that name a resource (--instance, --region, --image, --volume, ...), the instance group's
// --type, and --container (the containers of the service named first).
void addCompletions(App& app, cli::Command& root,
                    const std::map<const cli::Command*, Ids>& group_ids);

}  // namespace cmd
