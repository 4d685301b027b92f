// Names wherever an id is taken: a command's first argument and the flags that name a resource
// (--instance, --ssh-key, --volume, ...) take the resource's name as well as its id.
#pragma once

#include <map>

#include "cli/command.h"
#include "cmd/kit/app.h"
#include "cmd/kit/complete.h"

namespace cmd {

// Makes every command under root take names where it takes ids (the same arguments and flags
// completion offers ids for). An id is used as it is, with the same requests; only when the
// service answers NotFound, and the command has changed nothing yet, is each value that is no
// id of its kind looked up by name in the kind's list (every page) and the command run again
// with the id. Two resources of the name are refused, naming their ids.
void acceptNames(App& app, cli::Command& root, const std::map<const cli::Command*, Ids>& group_ids);

}  // namespace cmd
