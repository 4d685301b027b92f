// A command tree written out as C++ data at build time and restored without the code behind
// it: everything help, a mistyped command and the completion of commands and flags need
// (names, texts, flags), and stand-ins that throw NeedsProgram for what only the program can do
// (run a command, check its arguments, complete a value, parse a flag's number or choice).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

struct SnapshotFlag {
  enum Bits : unsigned {
    kPersistent = 1,
    kHidden = 2,
    kRequired = 4,
    kCompletes = 8,
    kAnyText = 16
  };
  const char* name;
  const char* shorthand;
  const char* usage;
  const char* type;
  const char* default_text;
  const char* no_value;
  const char* value_name;
  unsigned bits;
};

struct SnapshotNode {
  enum Bits : unsigned {
    kHidden = 1,
    kRuns = 2,
    kChecksArgs = 4,
    kCompletesArgs = 8,
    kAvailable = 16
  };
  int parent;  // index of an earlier node; -1 for the root
  const char* use;
  const char* short_help;
  const char* long_help;
  const char* example;
  const char* aliases;  // separated by newlines
  unsigned bits;
  size_t first_flag;
  size_t flag_count;
};

struct Snapshot {
  const SnapshotNode* nodes;
  size_t node_count;
  const SnapshotFlag* flags;
  size_t flag_count;
};

// C++ source defining `const cli::Snapshot <variable>` for root's tree as it stands (before
// the built-in help and completion commands are added).
std::string SnapshotSource(Command& root, const std::string& variable);
// The whole tree.
std::unique_ptr<Command> Restore(const Snapshot& snapshot);
// What the command line words can reach: the commands they name, whole, from the root down,
// and those commands' own commands as outlines (Command::outline: names and texts for help,
// suggestions and completion); nothing deeper. A word that names no command of the last one
// named is passed over (a flag's value, an argument), so a flag's value that happens to name a
// command leads to an outline, which hands the words to the program.
std::unique_ptr<Command> Restore(const Snapshot& snapshot, const std::vector<std::string>& words);

}  // namespace cli
