#include "cmd/verbs.h"

namespace cmd {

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
