// What the program's entry point needs of the commands: the root with its default factories.
// Kept apart from cmd/app.h so that main does not compile the API client's headers.
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cmd {

// The root command with the default factories, for the command line words (only the group
// they name is built; all when they name none); progress: a person watches standard error
// (live status lines), ask: a person can answer questions there, one_screen: standard output
// and standard error are the same terminal, pretty_json: standard output is a terminal.
std::unique_ptr<cli::Command> NewRoot(std::ostream& out, const std::vector<std::string>& words,
                                      bool progress, bool ask, bool one_screen = false,
                                      bool pretty_json = false);

// Whether a failure is reported as one JSON object on standard error (-o json, or
// ORBELIN_OUTPUT=json), and that object for e with its line feed:
//   {"error": {"code": "NotFound", "message": ..., "status": 404, "request_id": "",
//              "in_doubt": false, "retryable": false, "hint": ""}}
bool JSONErrors(cli::Command& root);
// The program's end after a command: the jq program (libjq's state) is taken apart, the rest
// of the tree is left for the process's end to reclaim (still reachable from here): taking 180
// commands apart costs a tenth of a short command's own time.
void Finish(std::unique_ptr<cli::Command> root);
std::string ErrorObject(const std::exception& e);

}  // namespace cmd
