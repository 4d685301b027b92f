// Helpers the command tree's rooms share (parsing in command.cc, help in help.cc, completion in
// completion.cc); not for the program's commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli::detail {

inline constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s);
bool StartsWith(std::string_view s, std::string_view prefix);
// Children in name order (stable).
std::vector<Command*> Sorted(const std::vector<std::unique_ptr<Command>>& children);
// A flag word that takes the next word as its value (the parser's look-ahead when it walks the
// command path before parsing flags).
bool TakesNextWord(Command* cmd, const std::string& s);
// The words that are neither flags nor flag values.
std::vector<std::string> StripFlags(std::vector<std::string> args, Command* cmd);
std::string Join(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace cli::detail
