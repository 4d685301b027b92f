// Shell completion scripts. Each asks the program itself for candidates through the hidden
// "__complete" command, so completion always matches the installed command tree.
#include <string>
#include <tuple>

#include "base/error.h"
#include "cli/command.h"
#include "cli/detail.h"

namespace cli {

using namespace detail;
namespace {

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty, as an empty match would be found without end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Pieces such as --app, = and we are joined back into --app=we before the call. The directive is
// cut at the last colon, so colons inside candidates do no harm. For that word the candidate
// --app=web is offered as web, because bash keeps what precedes the "=".
constexpr const char* kBash =
    R"(# bash completion for PROGRAM                              -*- shell-script -*-

__PROGRAM_complete() {
    # Bash splits "--flag=value" at "=" (COMP_WORDBREAKS); the program takes it whole.
    local words=() i word
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ ${#words[@]} -gt 0 && "${words[-1]}" == --* && "${words[-1]}" != *=* &&
              "$word" == "=" ]] || [[ ${#words[@]} -gt 0 && "${words[-1]}" == --*= ]]; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done
    local cur=${words[-1]} prefix=
    # The candidates of "--flag=" come whole; bash replaces only what follows the "=".
    [[ "$cur" == --*=* ]] && prefix=${cur%%=*}=
    local out directive
    out=$("${COMP_WORDS[0]}" __complete "${words[@]:0:${#words[@]}-1}" "$cur" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=()
    local IFS=$'\n'
    for word in $out; do
        word=${word%%$'\t'*}  # the value without its description
        [[ "$word" == "$cur"* ]] && COMPREPLY+=("${word#"$prefix"}")
    done
    if [[ ${#COMPREPLY[@]} -eq 0 && "$directive" == 0 ]]; then
        compopt -o default 2>/dev/null
    fi
}

complete -F __PROGRAM_complete PROGRAM
)";

// _describe separates value from description with a colon, so colons in the value are escaped: a:b
// with description text becomes a\:b:text. The closing test runs the completion at once when zsh
// has autoloaded this script as the function _PROGRAM.
constexpr const char* kZsh = R"(#compdef PROGRAM
compdef __PROGRAM_complete PROGRAM

# zsh completion for PROGRAM

__PROGRAM_complete() {
    local out directive line value desc
    local -a candidates described
    out=$(${words[1]} __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    directive=${out##*:}
    candidates=("${(@f)${out%:*}}")
    candidates=(${candidates:#})
    for line in "${candidates[@]}"; do
        value=${line%%$'\t'*}
        desc=
        [[ "$line" == *$'\t'* ]] && desc=${line#*$'\t'}
        described+=("${value//:/\\:}${desc:+:$desc}")
    done
    if (( ${#described} )); then
        _describe -t values value described
    elif [[ "$directive" == 0 ]]; then
        _files
    fi
}

if [ "$funcstack[1]" = "_PROGRAM" ]; then
    __PROGRAM_complete "$@"
fi
)";

// The output arrives as a list of lines whose last element is the directive, so it is removed
// before counting candidates. Lines are echoed unchanged because fish itself reads a tab as the
// start of the description. The -f option turns off file names, hence the explicit path
// completion.
constexpr const char* kFish = R"(# fish completion for PROGRAM

function __PROGRAM_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -eq 0; and test "$directive" = 0
        __fish_complete_path "$current"
        return
    end
    for word in $out
        echo $word
    end
end

complete -c PROGRAM -e
complete -c PROGRAM -f -a '(__PROGRAM_complete)'
)";

}  // namespace

// PROGRAM is replaced throughout the template, function names included.
std::string CompletionScript(const std::string& shell, const std::string& program) {
  const char* tmpl = shell == "bash"   ? kBash
                     : shell == "zsh"  ? kZsh
                     : shell == "fish" ? kFish
                                       : nullptr;
  if (tmpl == nullptr) throw orbelin::Error("unsupported shell: " + shell);
  return Replace(tmpl, "PROGRAM", program);
}

// The shell scripts ask for candidates with: program __complete <words before> <current word>.
// The answer is one candidate per line ("value" or "value<TAB>description"), then ":4" (no file
// names) or ":0" (file names are fine). Nothing a completer throws reaches the shell.
void Command::Complete(const std::vector<std::string>& words) {
  // The last word is the one under the cursor and may be empty: for "instance" and "", before
  // holds instance and current is empty.
  const std::string current = words.empty() ? "" : words.back();
  const std::vector<std::string> before =
      words.empty() ? words : std::vector<std::string>(words.begin(), words.end() - 1);
  Command* cmd = this;
  std::vector<std::string> rest;
  try {
    // The unfinished word is kept out of Find, where it could be rejected as an unknown command.
    std::tie(cmd, rest) = Find(before);
  } catch (const orbelin::Error&) {
    Out() << ":4\n";
    return;
  }
  // The flags given so far (--app among them) count for the completers; a word that does not
  // parse yet is no reason to offer nothing.
  std::vector<std::string> positional;
  try {
    // When this throws, positional stays empty although the flags ahead of the failure are already
    // set.
    positional = cmd->ParseFlags(rest);
  } catch (const orbelin::Error&) {
  }
  // Candidates are collected before anything is written, so a completer that throws halfway offers
  // none of them. For --app=we, prefix is --app=, candidates are tested against we, and web is
  // printed as --app=web.
  const auto offer = [&](const auto& complete, const std::string& prefix, auto&&... args) {
    std::string out;
    try {
      for (const std::string& c : complete(args...)) {
        if (StartsWith(c, current.substr(prefix.size()))) out += prefix + c + "\n";
      }
    } catch (const std::exception&) {
      out.clear();
    }
    Out() << out << ":4\n";
  };
  Flag* value_of = nullptr;  // the flag whose value is being completed
  std::string prefix;
  // The form with a space, such as --app followed by the cursor. TakesNextWord also accepts
  // unknown flags, so the lookup below can give null.
  if (!before.empty() && StartsWith(before.back(), "-") && before.back() != "--" &&
      TakesNextWord(cmd, before.back())) {
    const std::string& w = before.back();
    value_of = StartsWith(w, "--") ? cmd->FindFlag(w.substr(2)) : cmd->FindShortFlag(w[1]);
    if (value_of == nullptr || !value_of->complete) {
      Out() << ":0\n";  // a flag's value: file names
      return;
    }
  } else if (StartsWith(current, "--") && current.find('=') != std::string::npos) {
    prefix = current.substr(0, current.find('=') + 1);
    // Leaves out the two dashes and the "=": for --app= the size is 6, and 3 characters from index
    // 2 give app.
    value_of = cmd->FindFlag(current.substr(2, prefix.size() - 3));
    if (value_of == nullptr || !value_of->complete) {
      Out() << ":0\n";
      return;
    }
  }
  if (value_of != nullptr) {
    // The flag word waiting for its value made the parse above stop: the words before it.
    if (prefix.empty() && !rest.empty()) {
      // For web --container, the first parse threw for want of a value and left positional empty.
      // Dropping the last word, which is the waiting flag, lets web be parsed and reach the
      // completer.
      try {
        cmd->completion_args =
            cmd->ParseFlags(std::vector<std::string>(rest.begin(), rest.end() - 1));
      } catch (const orbelin::Error&) {
        cmd->completion_args = positional;
      }
    } else {
      cmd->completion_args = positional;
    }
    offer(value_of->complete, prefix, current.substr(prefix.size()));
    return;
  }
  std::string out;
  int directive = 4;
  if (StartsWith(current, "-")) {
    std::vector<const Flag*> flags = cmd->LocalFlags();
    for (const Flag* f : cmd->InheritedFlags()) flags.push_back(f);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
      // A single dash matches every visible flag, since the long form starts with it too.
      if (!f->hidden && StartsWith("--" + f->name, current)) out += "--" + f->name + "\n";
    }
  } else if (!cmd->children_.empty()) {
    for (Command* c : Sorted(cmd->children_)) {
      // help is named separately because IsAvailable does not count the built-in one as listed.
      if ((c->IsAvailable() || c->Name() == "help") && StartsWith(c->Name(), current)) {
        out += c->Name() + "\n";
      }
    }
  } else if (cmd->complete_args) {
    // offer writes the directive line itself, so this must return before the shared output below.
    offer(cmd->complete_args, "", *cmd, positional, current);
    return;
  } else {
    // A command with neither children nor a completer leaves the shell free to offer file names.
    directive = 0;
  }
  Out() << out << ":" << directive << "\n";
}

}  // namespace cli
