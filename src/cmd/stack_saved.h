// A saved plan (stack plan --out): the plan a reviewer approved, with what it was made from, so
// that stack apply PLAN does exactly that plan or refuses, naming what moved. It holds no
// secret: the stack file's digest rather than its text, and for each resource the plan read
// its id and a digest of what it compared. A plan file is outside input: read bounded and
// checked field by field.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/plan.h"

namespace cmd {

struct SavedPlan {
  std::string stack;
  std::string file;         // the stack file's absolute path
  std::string file_sha256;  // hex, of its text and of the files it names
  std::string profile, grpc, rest, app;
  stack::PlanOptions options;
  std::map<std::string, std::string> vars;  // the stack file's variables as the plan used them
  std::vector<std::string> lines;           // the changes, as plan printed them
  // What the plan read, by "kind id": the resource's name and a digest of its record.
  struct Read {
    std::string kind, name, id, digest;
  };
  std::map<std::string, Read> read;
};

// The resources of state a plan of f concerns (a declared name, or the stack's mark), each with
// a digest of the record as the plan compared it.
std::map<std::string, SavedPlan::Read> readDigests(const stack::File& f, const stack::State& s);

// The SHA-256 of text, in hex.
std::string sha256Hex(const std::string& text);

std::string savedPlanJSON(const SavedPlan& p);
// Throws "<path>: not a saved plan: <why>" for anything but a plan this program wrote.
SavedPlan readSavedPlan(const std::string& path);

// What moved between a saved plan and now ("instance web-1 (i-3) changed since the plan"), one
// line each; empty when nothing did.
std::vector<std::string> movedSince(const SavedPlan& saved, const SavedPlan& now);

}  // namespace cmd
