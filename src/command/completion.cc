// Shell completion scripts. Each asks the program itself for candidates through the hidden
// "__complete" command, so completion always matches the installed command tree.
#include <string>

#include "base/error.h"
#include "command/command.h"

namespace command {
namespace {

// The search resumes after the inserted text, so a replacement that itself contains the searched
// word is not expanded again and the loop ends. from must not be empty: an empty string is found
// at each position, so with a non-empty replacement the text would grow without end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The answer of __complete is read as candidate lines followed by a colon and a directive. For
// "get<tab>Show", "list", ":0", cutting at the last colon gives directive 0 and leaves the two
// lines, so colons inside candidates do no harm. File names are offered only when no candidate
// matches and the directive is 0.
constexpr const char* kBash =
    R"(# bash completion for PROGRAM                              -*- shell-script -*-

__PROGRAM_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local out directive
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:$((COMP_CWORD - 1))}" "$cur" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=()
    local IFS=$'\n'
    local word
    for word in $out; do
        word=${word%%$'\t'*}  # the value without its description
        [[ "$word" == "$cur"* ]] && COMPREPLY+=("$word")
    done
    if [[ ${#COMPREPLY[@]} -eq 0 && "$directive" == 0 ]]; then
        compopt -o default 2>/dev/null
    fi
}

complete -F __PROGRAM_complete PROGRAM
)";

// _describe splits value from description at a colon, so colons inside a value are escaped first:
// "a:b<tab>Text" becomes "a\:b:Text". The closing test on funcstack covers loading as an
// autoloaded function named _PROGRAM, where the first call must also complete; when the script is
// sourced, it only registers. The #compdef tag must stay on the very first line, where zsh looks
// for it.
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

// fish splits the output into a list by line, so the directive is the last element and is removed
// before the rest is counted. Candidates keep their tab and description, a form fish reads itself.
// Since -f turns file completion off, paths come only from the explicit fallback.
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

// The shell name must match exactly. The program name also becomes part of shell function names,
// "orbelin" giving __orbelin_complete, so it must hold only characters that are legal there.
std::string CompletionScript(const std::string& shell, const std::string& program) {
  const char* tmpl = shell == "bash"   ? kBash
                     : shell == "zsh"  ? kZsh
                     : shell == "fish" ? kFish
                                       : nullptr;
  // This must come before Replace, whose std::string parameter cannot be built from a null
  // pointer.
  if (tmpl == nullptr) throw orbelin::Error("unsupported shell: " + shell);
  return Replace(tmpl, "PROGRAM", program);
}

}  // namespace command
