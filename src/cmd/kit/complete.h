// Shell completion of resource ids and flag values from the API, for the hidden completion
// command the shell scripts call.
#pragma once

#include <map>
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
