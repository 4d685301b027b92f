// A sandbox's state kept in a file: exported while it serves, imported into a folder's sandbox
// whether it runs or not, or put back to what a new sandbox starts with. Keys and ports are the
// folder's and stay.
#pragma once

#include <string>

namespace sandbox {

// The format a state file is written in, and the oldest an import still reads (format 1 kept
// what an operation does when it ends as a row; it becomes a note when served). An import
// refuses any other.
inline constexpr int kStateFormat = 2;
inline constexpr int kOldestStateFormat = 1;

// Writes a consistent copy of dir's store to file (SQLite's backup API, one snapshot, beside a
// running server), marked with kStateFormat; file appears whole or not at all. Throws
// orbelin::Error.
void ExportState(const std::string& dir, const std::string& file);

// Replaces the state of dir's sandbox with file's, after checking its format and integrity; a
// running server is told (SIGHUP) and waited for until it serves the new state. A folder
// without a sandbox gets one holding the state. Throws orbelin::Error.
void ImportState(const std::string& dir, const std::string& file);

// Puts dir's sandbox back to the state a new one is seeded with.
void ResetState(const std::string& dir);

}  // namespace sandbox
