// A command tree written out as C++ data at build time and restored without the code behind
// it: everything help, a mistyped command and the completion of commands and flags need
// (names, texts, flags), and stand-ins that throw NeedsProgram for what only the program can do
// (run a command, check its arguments, complete a value, parse a flag's number or choice).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cli/command.h"

namespace cli {

// Thrown by a restored tree's stand-ins: the words need the whole program. Not an
// std::exception, so that no handler for failures takes it for one.
struct NeedsProgram {};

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
  enum Bits : unsigned { kHidden = 1, kRuns = 2, kChecksArgs = 4, kCompletesArgs = 8 };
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
std::unique_ptr<Command> Restore(const Snapshot& snapshot);

}  // namespace cli
