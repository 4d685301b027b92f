/*
 * Resolves a command line against a tree of commands and runs the one it names. Execute adds the
 * built-in commands, then Find walks down the tree word by word, looking past flags without
 * parsing them, and returns the deepest match with the words left over. ExecuteFound parses those
 * into flags and positionals, answers a help request, and otherwise checks arguments and required
 * flags before calling the run function. Flag lookup climbs from a command to its ancestors, and
 * the root remembers which flags were set so that ResetFlags can undo a parse. Execute reports
 * failures on Err() and rethrows them.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <tuple>

#include "base/error.h"
#include "cli/detail.h"
#include "text/quote.h"
#include "text/strings.h"

namespace cli {

namespace detail {

// The cast matters: std::isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can be.
std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::vector<Command*> Sorted(const std::vector<std::unique_ptr<Command>>& children) {
  std::vector<Command*> out;
  for (const auto& c : children) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// A flag word that takes the next word as its value (the parser's look-ahead when it walks the
// command path before parsing flags).
bool TakesNextWord(Command* cmd, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (StartsWith(s, "--")) {
    Flag* f = cmd->FindFlag(s.substr(2));
    // An unknown flag is taken to need a value, so the word after it is not mistaken for a
    // command; ParseFlags is what reports the unknown name.
    return f == nullptr || f->no_value.empty();
  }
  if (s.size() == 2 && s[0] == '-') {
    Flag* f = cmd->FindShortFlag(s[1]);
    return f == nullptr || f->no_value.empty();
  }
  return false;
}

// The words that are neither flags nor flag values.
std::vector<std::string> StripFlags(std::vector<std::string> args, Command* cmd) {
  std::vector<std::string> commands;
  size_t i = 0;
  while (i < args.size()) {
    const std::string s = args[i++];
    if (s == "--") break;
    if (StartsWith(s, "-") && TakesNextWord(cmd, s)) {
      // i already points at the value, so with at most that one word left no command can follow.
      // For {"--output", "json", "list"}, where --output needs a value, two remain: json is
      // skipped and list is kept.
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace detail

using namespace detail;

namespace {

// args without the first word equal to x that is not a flag value.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, const std::string& x,
                                        Command* cmd) {
  // Works by position because the same word can also be a flag's value: removing "list" from
  // {"--name", "list", "list"} must drop the third word, not the second, when --name takes a
  // value.
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (StartsWith(s, "-") && TakesNextWord(cmd, s)) {
      ++pos;
      continue;
    }
    if (!StartsWith(s, "-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

}  // namespace

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) != n) {
      throw orbelin::Error(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) > n) {
      throw orbelin::Error(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) < n) {
      throw orbelin::Error(
          fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
  };
}

ArgsFunc NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) {
    if (!args.empty()) {
      throw orbelin::Error(fmt::format("unknown command {} for {}", text::Quote(args[0]),
                                       text::Quote(cmd.CommandPath())));
    }
  };
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  max_name_len_ = std::max(max_name_len_, child->Name().size());
  children_.push_back(std::move(child));
  // The pointer stays valid through later additions: a growing vector moves the unique_ptrs, not
  // the commands they own.
  return children_.back().get();
}

void Command::AddCommands(std::vector<std::unique_ptr<Command>> children) {
  for (auto& c : children) AddCommand(std::move(c));
}

void Command::MarkFlagRequired(const std::string& name) {
  Flag* f = local_.Lookup(name);
  if (f == nullptr) f = persistent_.Lookup(name);
  // The flag has to be defined on this command before it is marked; an inherited one is not looked
  // up.
  if (f == nullptr) throw orbelin::Error("no such flag -" + name);
  f->required = true;
}

void Command::ResetFlags() {
  // Only flags a parse set can differ from their defaults.
  for (Flag* f : touched_) {
    f->value->Reset();
    f->changed = false;
  }
  touched_.clear();
}

bool Command::Changed(const std::string& name) const {
  Flag* f = const_cast<Command*>(this)->FindFlag(name);
  return f != nullptr && f->changed;
}

std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

void Command::EnsureHelpFlag() {
  if (local_.Lookup("help") != nullptr || persistent_.Lookup("help") != nullptr) return;
  local_.Bool("help", false, "help for " + (Name().empty() ? std::string("this command") : Name()));
  local_.Lookup("help")->shorthand = "h";
}

Flag* Command::FindFlag(std::string_view name) {
  EnsureHelpFlag();
  // The nearest definition wins: the command's own flags, then persistent flags from here up to
  // the root, so a child can redefine an ancestor's flag.
  if (Flag* f = local_.Lookup(name)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::FindShortFlag(char ch) {
  EnsureHelpFlag();
  if (Flag* f = local_.LookupShort(ch)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShort(ch)) return f;
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() {
  EnsureHelpFlag();
  std::vector<const Flag*> out;
  for (const auto& f : local_.All()) out.push_back(f.get());
  for (const auto& f : persistent_.All()) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() {
  std::vector<const Flag*> out;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      if (local_.Lookup(f->name) == nullptr && persistent_.Lookup(f->name) == nullptr) {
        out.push_back(f.get());
      }
    }
  }
  return out;
}

// Children are tried in the order they were added, name before aliases, so an earlier child's
// alias beats a later child's name.
Command* Command::FindNext(const std::string& word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) {
      return c.get();
    }
  }
  return nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Stripped afresh at each level, because which flags take a value depends on the command
    // reached. With {"volume", "--size", "5", "list"}, volume is dropped first, then --size is
    // judged by volume's flags, and list is found with {"--size", "5"} left over.
    const std::vector<std::string> words = StripFlags(rest, cmd);
    if (words.empty()) break;
    Command* next = cmd->FindNext(words[0]);
    if (next == nullptr) break;
    // An outline has no flags or subcommands to go on with, so the search stops here instead of
    // giving a wrong answer.
    if (next->outline) throw NeedsProgram{};
    rest = ArgsMinusFirst(rest, words[0], cmd);
    cmd = next;
  }
  // A group given a word that names none of its commands is a mistake, not a request for help:
  // `orbelin volume delet vol-1 && echo ok` must not say ok.
  if (!cmd->args && !cmd->Runnable() && !cmd->children_.empty()) {
    const std::vector<std::string> words = StripFlags(rest, cmd);
    if (!words.empty()) {
      throw UnknownCommand(fmt::format("unknown command {} for {}{}", text::Quote(words[0]),
                                       text::Quote(cmd->CommandPath()), cmd->Suggestions(words[0])),
                           cmd, rest);
    }
  }
  return {cmd, rest};
}

std::vector<std::string> Command::ParseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  const auto set = [root](Flag* flag, const std::string& value) {
    // Recorded before Set, so that ResetFlags also restores a flag whose Set threw. The same flag
    // may be listed more than once; resetting it again changes nothing.
    root->touched_.push_back(flag);
    try {
      flag->value->Set(value);
    } catch (const orbelin::Error& e) {
      throw orbelin::Error(fmt::format("invalid argument {} for {} flag: {}", text::Quote(value),
                                       text::Quote(flag->DisplayName()), e.what()));
    }
    flag->changed = true;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') throw orbelin::Error("bad flag syntax: " + s);
      // Split at the first sign only: --label=a=b gives label the value "a=b", and --label= gives
      // it an empty one rather than the next word.
      const size_t eq = name.find('=');
      const bool has_value = eq != std::string::npos;
      const std::string value_text = has_value ? name.substr(eq + 1) : "";
      if (has_value) name.resize(eq);
      Flag* flag = FindFlag(name);
      if (flag == nullptr) throw orbelin::Error("unknown flag: --" + name);
      if (has_value) {
        set(flag, value_text);
      } else if (!flag->no_value.empty()) {
        set(flag, flag->no_value);
      } else if (i < args.size()) {
        set(flag, args[i++]);
      } else {
        throw orbelin::Error("flag needs an argument: " + s);
      }
      continue;
    }
    // One or more shorthand letters: -v, -vx, -nvalue, -n=value, -n value.
    std::string shorts = s.substr(1);
    // Each pass handles the first letter. If -v has a no_value and -n does not, -vn5 sets v,
    // shortens the rest to "n5", then sets n to "5".
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* flag = FindShortFlag(c);
      if (flag == nullptr) {
        throw orbelin::Error(
            fmt::format("unknown shorthand flag: {} in -{}", text::QuoteRune(c), shorts));
      }
      // More than two characters are required so that there is a value after the sign; "n=" falls
      // through, and for a flag without a no_value the value becomes "=".
      if (shorts.size() > 2 && shorts[1] == '=') {
        set(flag, shorts.substr(2));
        shorts.clear();
      } else if (!flag->no_value.empty()) {
        set(flag, flag->no_value);
        shorts.erase(0, 1);
      } else if (shorts.size() > 1) {
        set(flag, shorts.substr(1));
        shorts.clear();
      } else if (i < args.size()) {
        set(flag, args[i++]);
        shorts.clear();
      } else {
        throw orbelin::Error(
            fmt::format("flag needs an argument: {} in -{}", text::QuoteRune(c), shorts));
      }
    }
  }
  return positional;
}

void Command::ValidateRequiredFlags() {
  std::vector<const Flag*> all = LocalFlags();
  for (const Flag* f : InheritedFlags()) all.push_back(f);
  std::vector<std::string> missing;
  for (const Flag* f : all) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return;
  // Sorted so the message does not depend on definition order: missing region and name reads
  // "name", "region", with the outer quotes supplied by the format string.
  std::sort(missing.begin(), missing.end());
  throw orbelin::Error(fmt::format("required flag(s) \"{}\" not set", Join(missing, "\", \"")));
}

void Command::ExecuteFound(const std::vector<std::string>& args) {
  const std::vector<std::string> positional = ParseFlags(args);
  // Help is answered before the checks below, so --help works with arguments or required flags
  // missing. It comes after parsing, so a malformed flag still fails first.
  if (FindFlag("help")->value->String() == "true" || !Runnable()) {
    Out() << HelpString();
    return;
  }
  // The argument check runs first, so a command line wrong in both ways reports its arguments.
  if (this->args) this->args(*this, positional);
  ValidateRequiredFlags();
  run(*this, positional);
}

void Command::Execute(const std::vector<std::string>& args) {
  // Has to come before Find, which can only resolve commands already in the tree.
  AddDefaultCommands();
  if (!args.empty() && args[0] == "__complete") {
    Complete(std::vector<std::string>(args.begin() + 1, args.end()));
    return;
  }
  std::pair<Command*, std::vector<std::string>> found;
  try {
    found = Find(args);
  } catch (const UnknownCommand& e) {
    // The flags given (--output among them) count for how the error is reported.
    try {
      // ParseFlags stops at the first bad flag, but those set before it keep their values; its
      // error is dropped so the unknown command stays the one reported.
      e.group->ParseFlags(e.rest);
    } catch (const orbelin::Error&) {
    }
    Err() << "Error: " << e.what() << "\n";
    Err() << "Run '" << e.group->CommandPath() << " --help' for usage.\n";
    Err().flush();
    // Rethrown as it was, so the caller still sees the UnknownCommand type, which has to be caught
    // ahead of the Error it derives from.
    throw;
  } catch (const orbelin::Error& e) {
    Err() << "Error: " << e.what() << "\n";
    Err() << "Run '" << CommandPath() << " --help' for usage.\n";
    Err().flush();
    throw;
  }
  try {
    found.first->ExecuteFound(found.second);
  } catch (const orbelin::ExitStatus&) {
    // Not a failure to report: its own line (if any) is the whole message.
    throw;
  } catch (const std::exception& e) {
    // Any failure, ours or a library's, is reported the same way.
    Err() << "Error: " << e.what() << "\n";
    Err().flush();
    throw;
  }
}

}  // namespace cli
