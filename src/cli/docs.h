// Documentation generated from the command tree, in the forms the Go ecosystem's CLI library
// produces: one man page per command (section 1) and one Markdown page per command.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "cli/command.h"

namespace cli {

struct ManHeader {
  std::string section = "1";
  std::string date;    // "Dec 2026"
  std::string source;  // "orbelin 0.1.0"
  std::string manual;  // "orbelin Manual"
};

// The header of a program's pages: "Dec 2026" from a build date "YYYY-MM-DD", "orbelin
// VERSION", "orbelin Manual".
ManHeader ManHeaderOf(const std::string& build_date, const std::string& version);

// Writes text to path unless it already holds it, so what depends on the file is not rebuilt.
// False when it cannot be written.
bool WriteChanged(const std::string& path, const std::string& text);

// Writes pages into dir (made when missing): a page that already holds its text is left with
// its time stamp (what depends on it is not rebuilt), and a file of ext ("1", "md") that is no
// page is removed. False, after a line on err, when a page cannot be written.
bool WritePages(const std::string& dir, const std::string& ext,
                const std::map<std::string, std::string>& pages, std::ostream& err);

// Pages by file name ("orbelin-instance-list.1"), for root and every available command
// below it. Calls root.AddDefaults().
std::map<std::string, std::string> ManPages(Command& root, const ManHeader& header);
// Pages by file name ("orbelin_instance_list.md").
std::map<std::string, std::string> MarkdownPages(Command& root);

}  // namespace cli
