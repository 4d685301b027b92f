/*
 * Builds commands and groups for the command files, and reports request text that is not valid
 * UTF-8 in terms of what the user typed. The check starts from the finished request and traces the
 * bad value back to a flag or an argument by comparing strings.
 */
#include "cmd/verbs.h"

#include "text/quote.h"

namespace cmd {

void checkText(command::Command& cmd, const Args& args, const google::protobuf::Message& request) {
  const auto bad = orbelinsdk::InvalidUTF8(request);
  if (!bad) return;
  // Flags come before arguments, so if both hold the same bad bytes the flag is named. Unchanged
  // flags are skipped, as the user did not type their values.
  for (const command::Flag* f : cmd.LocalFlags()) {
    if (f->changed && f->value->String() == bad->value) {
      throw orbelin::Error(fmt::format("invalid argument {} for \"--{}\" flag: not valid UTF-8",
                                       text::Quote(bad->value), f->name));
    }
  }
  for (const std::string& arg : args) {
    if (arg == bad->value) {
      throw orbelin::Error(fmt::format("argument {} is not valid UTF-8", text::Quote(arg)));
    }
  }
  throw orbelin::Error("field " + bad->field + " of the request is not valid UTF-8");
}

std::unique_ptr<command::Command> newCmd(std::string use, std::string short_help,
                                         command::ArgsFunc args) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_help));
  cmd->args = std::move(args);
  return cmd;
}

std::unique_ptr<command::Command> newGroup(std::string use, std::string short_help,
                                           std::vector<std::string> aliases,
                                           std::vector<std::unique_ptr<command::Command>> children) {
  auto group = std::make_unique<command::Command>(std::move(use), std::move(short_help));
  group->aliases = std::move(aliases);
  group->AddCommands(std::move(children));
  return group;
}

}  // namespace cmd
