// Documentation generated from the command tree, in the forms the Go ecosystem's CLI library
// produces: one man page per command (section 1) and one Markdown page per command.
#pragma once

#include <map>
#include <string>

#include "cli/command.h"

namespace cli {

struct ManHeader {
  std::string section = "1";
  std::string date;    // "Dec 2026"
  std::string source;  // "orbelin 0.1.0"
  std::string manual;  // "orbelin Manual"
};

// Pages by file name ("orbelin-instance-list.1"), for root and every available command
// below it. Calls root.AddDefaults().
std::map<std::string, std::string> ManPages(Command& root, const ManHeader& header);
// Pages by file name ("orbelin_instance_list.md").
std::map<std::string, std::string> MarkdownPages(Command& root);

}  // namespace cli
