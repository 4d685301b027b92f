// Command: one node of the command tree, with the parsing, validation, help and error reporting
// habits of the Go ecosystem's standard CLI library, whose messages users and scripts know.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace cli {

class Command;

// Checks the positional arguments before the run function; throws orbelin::Error.
using ArgsFunc = std::function<void(const Command&, const std::vector<std::string>&)>;
// Runs the command; throws orbelin::Error on failure.
using RunFunc = std::function<void(Command&, const std::vector<std::string>&)>;
// Candidates for the next positional argument ("value" or "value\tdescription"), given the
// positional arguments before it and the word being completed. May throw; completion then
// offers nothing.
using CompleteFunc = std::function<std::vector<std::string>(
    Command&, const std::vector<std::string>& args, const std::string& current)>;

// What Execute throws for a word after a group that names none of its commands (after writing
// the "Error:" line and the usage hint).
struct UnknownCommand : orbelin::Error {
  UnknownCommand(const std::string& message, Command* group, std::vector<std::string> rest)
      : orbelin::Error(message), group(group), rest(std::move(rest)) {}
  Command* group;
  std::vector<std::string> rest;  // the words after the group, flags included
};

// "accepts %d arg(s), received %d"
ArgsFunc ExactArgs(int n);
// "requires at least %d arg(s), only received %d"
ArgsFunc MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
ArgsFunc MaximumNArgs(int n);
// "unknown command %q for %q"
ArgsFunc NoArgs();

// Thrown where a tree restored from a snapshot (cli/snapshot.h) cannot answer: the words need
// the whole program. Not an std::exception, so that no handler for failures takes it for one.
struct NeedsProgram {};

class Command {
 public:
  Command(std::string use, std::string short_help)
      : use(std::move(use)), short_help(std::move(short_help)) {}

  std::string use;  // first word is the name; the rest is shown in the usage line
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  ArgsFunc args;  // empty: any arguments (groups: an unknown word shows the group's help)
  RunFunc run;    // empty: the command only groups others and prints its help
  CompleteFunc complete_args;  // empty: file names
  // While a flag's value is completed: the positional words given so far (a completer of
  // --container reads the service named first).
  std::vector<std::string> completion_args;
  std::shared_ptr<void> keep_alive;  // objects the command's functions refer to
  // A snapshot's command restored without its flags and commands, beside the path the words
  // name (cli::Restore): its parent's help and completion list it as `available` says; found
  // by the words, it throws NeedsProgram.
  struct Outline {
    bool available = false;
  };
  std::optional<Outline> outline;

  // Adds children; the tree owns them. Returns the last one added.
  Command* AddCommand(std::unique_ptr<Command> child);
  void AddCommands(std::vector<std::unique_ptr<Command>> children);

  FlagSet& Flags() { return local_; }                 // this command only
  FlagSet& PersistentFlags() { return persistent_; }  // this command and its descendants
  // The parser refuses the command with "required flag(s) ... not set" when one is not given.
  void MarkFlagRequired(const std::string& name);
  // Whether the flag (local or inherited) was given on the command line.
  bool Changed(const std::string& name) const;

  // Where help goes, and where the "Error:" line goes. Children use their root's.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  std::string Name() const;
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  bool Runnable() const { return static_cast<bool>(run); }

  // Parses args (without the program name), runs the chosen command, prints help when asked.
  // On failure writes "Error: <message>" to Err() and throws the orbelin::Error. Call on the root.
  void Execute(const std::vector<std::string>& args);

  // Help text as printed by --help and the help command.
  std::string HelpString();
  std::string UsageString();

  // Flags visible to this command: own local and persistent, then inherited persistent ones.
  Flag* FindFlag(std::string_view name);
  Flag* FindShortFlag(char c);
  std::vector<const Flag*> LocalFlags();
  std::vector<const Flag*> InheritedFlags();

  // Adds the built-in help and completion commands and the help flags, as Execute does, so
  // the whole tree can be walked (the documentation generator).
  void AddDefaults();
  // Shown in help and documentation: not hidden, and runnable or with such children. The
  // root's help command is built in and not listed.
  bool IsAvailable() const;
  // "orbelin instance list [flags]": the usage line of a runnable command.
  std::string UseLine() const;

  // Every flag of the tree back to its default and not given, so that the same tree can
  // parse another command line (the command-line fuzzer builds it once). Call on the root.
  void ResetFlags();

  // "\n\nDid you mean this?\n\t..." for a word that names none of the children, or "".
  std::string SuggestionsFor(const std::string& word) const { return Suggestions(word); }

  // Resolves the command named by args; returns it and the remaining args (flags included).
  // Throws for an unknown word right after the root.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);

 private:
  void AddDefaultCommands();
  void EnsureHelpFlag();
  void ExecuteFound(const std::vector<std::string>& args);
  // Parses flags; returns positional arguments.
  std::vector<std::string> ParseFlags(const std::vector<std::string>& args);
  void ValidateRequiredFlags();
  Command* FindNext(const std::string& word) const;
  bool HasAvailableSubCommands() const;
  std::string Suggestions(const std::string& word) const;
  void Complete(const std::vector<std::string>& words);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  size_t max_name_len_ = 0;
  bool defaults_added_ = false;
  std::vector<Flag*> touched_;  // on the root: flags set by parses since the last ResetFlags
};

// The completion scripts: they call the program back with a hidden "__complete" command.
std::string CompletionScript(const std::string& shell, const std::string& program);

}  // namespace cli
