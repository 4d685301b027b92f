// What the tree tells a person: usage and help texts, the help and completion commands, and
// suggestions for a mistyped command.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "base/error.h"
#include "cli/command.h"
#include "cli/detail.h"
#include "text/quote.h"
#include "text/strings.h"

namespace cli {

using namespace detail;

// A command without a run of its own still counts as available when something below it does, since
// the check recurses through HasAvailableSubCommands.
bool Command::IsAvailable() const {
  if (hidden) return false;
  // A command restored as an outline has neither run nor children to judge by, so it carries the
  // answer worked out when the snapshot was written.
  if (outline) return outline->available;
  // The help command directly under the root does not count, so a root with nothing else to offer
  // shows no command list. UsageString brings its line back by name.
  if (parent_ != nullptr && Name() == "help" && parent_->parent_ == nullptr) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::string Command::Suggestions(const std::string& word) const {
  std::vector<std::string> names;
  for (Command* c : Sorted(children_)) {
    // Hidden commands, and the root's help, are left out and so are never suggested.
    if (c->IsAvailable()) names.push_back(c->Name());
  }
  // Every near command, each on a line that ends with a line feed.
  const std::string hint = text::DidYouMean(text::Near(word, names, true), names.size());
  return hint.empty() ? "" : hint + "\n";
}

void Command::AddDefaultCommands() {
  // A second call would add help and completion again, so the flag makes repeated calls harmless.
  if (defaults_added_) return;
  defaults_added_ = true;
  Command* root = this;

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    Name() + " help [path to command] for full details.";
  // Keeps a bare pointer to the root, so the root must stay at its address for as long as help can
  // run. Output goes through the help command's own Out.
  help->run = [root](Command& self, const std::vector<std::string>& args) {
    Command* target = nullptr;
    try {
      target = root->Find(args).first;
    } catch (const orbelin::Error&) {
      // Find signals an unknown path by throwing. For the arguments foo and bar this prints
      // Unknown help topic [`foo` `bar`] and the root's usage, then returns normally, so the
      // caller sees no error.
      std::string topics;
      for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
      self.Out() << "Unknown help topic [" << topics << "]\n" << root->UsageString();
      return;
    }
    self.Out() << target->HelpString();
  };

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->long_help = "Generate the autocompletion script for " + Name() +
                          " for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated "
                          "script.\n";
  const std::string program = Name();
  completion->example = fmt::format(
      "  # Load it into this bash session\n"
      "  source <({0} completion bash)\n"
      "  # Save the zsh script as _{0} in a folder on $fpath (here: the current one)\n"
      "  {0} completion zsh > _{0}",
      program);
  // Each shell's example saves the script where that shell looks for it.
  const std::map<std::string, std::string> saved = {
      {"bash", fmt::format("  mkdir -p ~/.local/share/bash-completion/completions\n"
                           "  {0} completion bash > ~/.local/share/bash-completion/completions/{0}",
                           program)},
      {"fish", fmt::format("  mkdir -p ~/.config/fish/completions\n"
                           "  {0} completion fish > ~/.config/fish/completions/{0}.fish",
                           program)},
      {"zsh", fmt::format("  # In a folder on $fpath (here: the current one)\n"
                          "  {0} completion zsh > _{0}",
                          program)},
  };
  const std::vector<std::pair<std::string, std::string>> shells = {
      {"bash",
       "Generate the autocompletion script for the bash shell.\n\n"
       "This script depends on the 'bash-completion' package.\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(" +
           program +
           " completion bash)\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" +
           program + " completion bash > /etc/bash_completion.d/" + program + "\n"},
      {"fish",
       "Generate the autocompletion script for the fish shell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\t" +
           program +
           " completion fish | source\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" +
           program + " completion fish > ~/.config/fish/completions/" + program + ".fish\n"},
      {"zsh",
       "Generate the autocompletion script for the zsh shell.\n\n"
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t" +
           program + " completion zsh > \"${fpath[1]}/_" + program + "\"\n"},
  };
  // A shell listed here also needs an entry in saved, because at throws std::out_of_range for a
  // missing key.
  for (const auto& [shell, long_help] : shells) {
    auto sub = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
    sub->long_help = long_help;
    sub->example = saved.at(shell);
    sub->args = NoArgs();
    // Both names are captured by copy, as the lambda outlives the locals of this function. The
    // init capture is needed because C++17 does not let a lambda capture a structured binding
    // directly.
    sub->run = [shell = shell, program](Command& self, const std::vector<std::string>&) {
      self.Out() << CompletionScript(shell, program);
    };
    completion->AddCommand(std::move(sub));
  }
  AddCommand(std::move(completion));
  AddCommand(std::move(help));
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  // A use that already places [flags] is kept as it is; otherwise it goes at the end, so "help
  // [command]" becomes "help [command] [flags]".
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

void Command::AddDefaults() {
  // Comes before the walk so that help, completion and the shell commands are in the tree and get
  // their help flag too.
  AddDefaultCommands();
  std::vector<Command*> todo = {this};
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    c->EnsureHelpFlag();
    for (const auto& child : c->children_) todo.push_back(child.get());
  }
}

// Each optional section brings its own leading blank line and appears only when it has content, so
// leaving one out leaves no gap. The closing line feed is added once at the end.
std::string Command::UsageString() {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  const bool subs = HasAvailableSubCommands();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) s += "\n\nAliases:\n  " + Name() + ", " + Join(aliases, ", ");
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    // The column fits the longest name but is never narrower than kMinNamePadding, so short lists
    // keep a steady width.
    const size_t pad = std::max(kMinNamePadding, max_name_len_);
    for (Command* c : Sorted(children_)) {
      // IsAvailable is false for the root's help, hence the exception by name. It applies inside
      // this block only, so help is not listed when it is the sole command.
      if (!c->IsAvailable() && c->Name() != "help") continue;
      s += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_help);
    }
  }
  // FlagUsages ends with a line feed, which would add a blank line before the next section. If all
  // flags are hidden the text is empty and the heading goes too.
  const std::string local = TrimRight(FlagUsages(LocalFlags()));
  if (!local.empty()) s += "\n\nFlags:\n" + local;
  const std::string inherited = TrimRight(FlagUsages(InheritedFlags()));
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + inherited;
  if (subs) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpString() {
  std::string s;
  // Long texts may end with a line feed, as completion's does; trimming first leaves exactly one
  // blank line before the usage.
  const std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  if (!text.empty()) s = text + "\n\n";
  // Looks at children_ rather than available ones, so a group whose commands are all hidden still
  // prints its usage. A command with neither run nor children shows just its text.
  if (Runnable() || !children_.empty()) s += UsageString();
  return s;
}

}  // namespace cli
