// orbelin-sandbox's command line: serve, start, stop, status, env, token, principal and state,
// each with flags of its own, on the command framework the client uses.
#pragma once

#include <memory>
#include <ostream>

#include "cli/command.h"

namespace sandbox {

// The tree; out is where answers and help go. The program's own path is read when a command
// needs it (start).
std::unique_ptr<cli::Command> NewRoot(std::ostream& out);

}  // namespace sandbox
