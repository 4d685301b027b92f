/*
 * Runs whole command lines through a small cli::Command tree and compares the printed text and the
 * reported error, mostly character for character. Exec() builds a new tree for each line, so flag
 * values parsed in one case can't reach the next. The commands' handlers print what they were
 * given, which lets the parser tests see flag values and positional words as plain text. The
 * remaining tests cover help pages, suggestions for mistyped words, and shell completion.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "text/strconv.h"

namespace {

using cli::Command;

struct Outcome {
  std::string out;
  // Holds the text of the orbelin::Error that Execute threw, without the "Error: " prefix that the
  // printed output has.
  std::string error;  // empty when the command succeeded
};

// A small tree with every flag kind and positional rule:
//   tool [--app] thing|things|th {get <id>, create, list, add <a> <b>...}
std::unique_ptr<Command> Tree(std::ostream& out) {
  auto root = std::make_unique<Command>("tool", "A tool for tests");
  root->SetOut(&out);
  // Errors go to the same stream as normal output, so a test sees both in the order they were
  // written.
  root->SetErr(&out);
  // The backquoted part of the description becomes the flag's value name in help, without its
  // quotes: "--app tool app use". The returned pointer is read only when a handler runs, after
  // parsing.
  auto* app = root->PersistentFlags().String("app", "", "app to act in (default: `tool app use`)");

  auto group = std::make_unique<Command>("thing", "Manage things");
  group->aliases = {"things", "th"};

  auto get = std::make_unique<Command>("get <id>", "Show a thing");
  get->args = cli::ExactArgs(1);
  // Captures the pointer, not the text: the value doesn't exist yet while the tree is being built.
  get->run = [app](Command& c, const std::vector<std::string>& args) {
    c.Out() << "get " << args[0] << " app=" << *app << "\n";
  };

  auto create = std::make_unique<Command>("create", "Create a thing");
  auto& f = create->Flags();
  auto* name = f.String("name", "", "name of the thing");
  auto* size = f.Int32("size", 10, "size in GiB");
  auto* count = f.Int64("count", 0, "how many");
  auto* ratio = f.Float64("ratio", 0.5, "a ratio");
  auto* wait = f.Bool("wait", false, "wait for the operation to finish");
  auto* tags = f.StringArray("tag", {}, "tag as key=value (repeatable)");
  auto* timeout = f.Duration("timeout", std::chrono::minutes(10), "how long to wait");
  create->MarkFlagRequired("name");
  // Copies the flag pointers, which outlive this function's locals. No args rule is set on this
  // command, and the tests rely on it taking extra words.
  create->run = [=](Command& c, const std::vector<std::string>& args) {
    c.Out() << "name=" << *name << " size=" << *size << " count=" << *count
            << " ratio=" << text::FormatFloat(*ratio) << " wait=" << (*wait ? "true" : "false")
            << " timeout=" << text::FormatDuration(*timeout) << " tags=";
    for (const auto& t : *tags) c.Out() << t << ";";
    // Changed() tells a flag given on the command line from one left at its default: "--size=20"
    // prints 1, no --size prints 0.
    c.Out() << " args=" << args.size() << " changed(size)=" << c.Changed("size") << "\n";
  };

  auto list = std::make_unique<Command>("list", "List things");
  list->args = cli::NoArgs();
  list->run = [](Command& c, const std::vector<std::string>&) { c.Out() << "listed\n"; };

  auto add = std::make_unique<Command>("add <a> <b>...", "Add things");
  add->args = cli::MinimumNArgs(2);
  add->run = [](Command& c, const std::vector<std::string>& args) {
    c.Out() << "add " << args.size() << "\n";
  };

  auto twoflags = std::make_unique<Command>("pair", "Needs two flags");
  // Declared in reverse alphabetical order on purpose of the check that the error names them
  // sorted, "alpha" before "zeta".
  twoflags->Flags().String("zeta", "", "z");
  twoflags->Flags().String("alpha", "", "a");
  twoflags->MarkFlagRequired("zeta");
  twoflags->MarkFlagRequired("alpha");
  // With a positional rule as well as required flags, a bare "pair" breaks both, which shows which
  // one is reported first.
  twoflags->args = cli::ExactArgs(1);
  twoflags->run = [](Command&, const std::vector<std::string>&) {};

  // The leaves must join the group before the group moves into the root, since the move leaves the
  // local pointer null. They are added out of alphabetical order, while help lists them sorted.
  group->AddCommand(std::move(get));
  group->AddCommand(std::move(create));
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(add));
  group->AddCommand(std::move(twoflags));
  root->AddCommand(std::move(group));
  return root;
}

Outcome Exec(const std::vector<std::string>& args) {
  // Declared before the tree, so it is destroyed after it: the tree keeps a pointer to this
  // stream.
  std::ostringstream out;
  auto root = Tree(out);
  Outcome o;
  // Only orbelin::Error counts as an expected failure; another exception type leaves here and
  // fails the test.
  try {
    root->Execute(args);
  } catch (const orbelin::Error& e) {
    o.error = e.what();
  }
  // Read after success and failure alike, because a failing command has printed its error too.
  o.out = out.str();
  return o;
}

TEST(Parser, FlagFormsAndKinds) {
  // In the third row "extra", "--size" and "3" are all positional, hence args=3, and size keeps
  // its 10 with changed(size)=0. Durations print in full form, so "1h30m" comes back as "1h30m0s".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"thing", "create", "--name", "n1"},
       "name=n1 size=10 count=0 ratio=0.5 wait=false timeout=10m0s tags= args=0 changed(size)=0\n"},
      {{"thing", "create", "--name=n1", "--size=20", "--count", "-5", "--ratio", "1.25", "--wait",
        "--timeout", "1h30m", "--tag", "a=1", "--tag=b=2"},
       "name=n1 size=20 count=-5 ratio=1.25 wait=true timeout=1h30m0s tags=a=1;b=2; args=0 "
       "changed(size)=1\n"},
      // flags anywhere after the path, aliases, bool with an explicit value, -- ends flags
      {{"th", "create", "extra", "--wait=false", "--name", "x", "--", "--size", "3"},
       "name=x size=10 count=0 ratio=0.5 wait=false timeout=10m0s tags= args=3 changed(size)=0\n"},
      // a flag's value may look like a flag
      {{"things", "create", "--name", "--wait"},
       "name=--wait size=10 count=0 ratio=0.5 wait=false timeout=10m0s tags= args=0 "
       "changed(size)=0\n"},
      // persistent flags are inherited, before or after the command path
      {{"--app", "a1", "thing", "get", "i-1"}, "get i-1 app=a1\n"},
      {{"thing", "get", "i-1", "--app=a2"}, "get i-1 app=a2\n"},
      {{"thing", "add", "a", "b", "c"}, "add 3\n"},
      {{"thing", "list"}, "listed\n"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    // Labels a failure with the second word, so each row needs at least two.
    EXPECT_EQ(o.error, "") << args[1];
    EXPECT_EQ(o.out, want);
  }
}

TEST(Parser, ErrorsAreReportedOnceWithoutUsage) {
  // The value 99999999999 is a valid number but exceeds the int32 limit of 2147483647, so it is
  // reported as out of range and not as bad syntax.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"thing", "get"}, "accepts 1 arg(s), received 0"},
      {{"thing", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"thing", "add", "a"}, "requires at least 2 arg(s), only received 1"},
      {{"thing", "list", "x"}, R"(unknown command "x" for "tool thing list")"},
      {{"thing", "create"}, R"(required flag(s) "name" not set)"},
      // positional arguments are checked before required flags; names sorted
      {{"thing", "pair"}, "accepts 1 arg(s), received 0"},
      {{"thing", "pair", "p"}, R"(required flag(s) "alpha", "zeta" not set)"},
      {{"thing", "create", "--nope"}, "unknown flag: --nope"},
      {{"thing", "create", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"thing", "create", "--name"}, "flag needs an argument: --name"},
      {{"thing", "create", "---name"}, "bad flag syntax: ---name"},
      {{"thing", "create", "--name", "n", "--size", "abc"},
       R"(invalid argument "abc" for "--size" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"thing", "create", "--name", "n", "--size", "99999999999"},
       R"(invalid argument "99999999999" for "--size" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {{"thing", "create", "--name", "n", "--wait=maybe"},
       R"(invalid argument "maybe" for "--wait" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"thing", "create", "--name", "n", "--timeout", "soon"},
       R"(invalid argument "soon" for "--timeout" flag: time: invalid duration "soon")"},
      {{"thing", "create", "--name", "n", "--ratio", "x"},
       R"(invalid argument "x" for "--ratio" flag: strconv.ParseFloat: parsing "x": invalid syntax)"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    EXPECT_EQ(o.error, want);
    // Full equality is what proves the test's name: a second copy of the error or any usage text
    // would make the output longer.
    EXPECT_EQ(o.out, "Error: " + want + "\n");
  }
}

TEST(Parser, UnknownWordAfterRootSuggests) {
  Outcome o = Exec({"thin"});
  // The suggestion block ends in its own newline, and printing adds another, which gives the blank
  // line before the "Run" hint. The message without suggestions below has no such gap.
  const std::string msg = "unknown command \"thin\" for \"tool\"\n\nDid you mean this?\n\tthing\n";
  EXPECT_EQ(o.error, msg);
  EXPECT_EQ(o.out, "Error: " + msg + "\nRun 'tool --help' for usage.\n");

  o = Exec({"zzzzzz"});
  EXPECT_EQ(o.error, R"(unknown command "zzzzzz" for "tool")");
  EXPECT_EQ(o.out,
            "Error: unknown command \"zzzzzz\" for \"tool\"\nRun 'tool --help' for usage.\n");
}

// The raw string starts right after its parenthesis and is compared exactly, so its spacing and
// final newline are part of the expectation.
constexpr const char* kGroupHelp = R"(Manage things

Usage:
  tool thing [command]

Aliases:
  thing, things, th

Available Commands:
  add         Add things
  create      Create a thing
  get         Show a thing
  list        List things
  pair        Needs two flags

Flags:
  -h, --help   help for thing

Global Flags:
      --app tool app use   app to act in (default: tool app use)

Use "tool thing [command] --help" for more information about a command.
)";

TEST(Help, GroupsShowHelpWhenAskedAndRefuseUnknownWords) {
  // The first list spells out its type because the element type of the outer braces can't be
  // deduced from nested braces alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"thing"}, {"thing", "--help"}, {"th", "-h"}, {"help", "thing"}}) {
    Outcome o = Exec(args);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, kGroupHelp) << args.back();
  }
  // A word that names no command of the group is an error, with suggestions, at any depth.
  Outcome o = Exec({"thing", "lst", "-h"});
  // The "-h" doesn't turn a mistyped word into a help request. "lst" is one edit from "list" and
  // two from "get", and both are offered; "add", three edits away, is not.
  EXPECT_EQ(o.error,
            "unknown command \"lst\" for \"tool thing\"\n\nDid you mean this?\n\tget\n\tlist\n");
  // The hint names the group that refused the word, not the root.
  EXPECT_EQ(o.out, "Error: " + o.error + "\nRun 'tool thing --help' for usage.\n");
  o = Exec({"thing", "nosuch"});
  EXPECT_EQ(o.error, "unknown command \"nosuch\" for \"tool thing\"");
}

TEST(Help, LeafHelpShowsFlagsWithDefaultsAndValueNames) {
  Outcome o = Exec({"thing", "create", "--help"});
  EXPECT_EQ(o.error, "");
  // Flags are sorted by name, and a default shows only when it isn't the type's empty value: size
  // has "(default 10)", count with 0 has none. A boolean shows no value name.
  EXPECT_EQ(o.out, R"(Create a thing

Usage:
  tool thing create [flags]

Flags:
      --count int          how many
  -h, --help               help for create
      --name string        name of the thing
      --ratio float        a ratio (default 0.5)
      --size int32         size in GiB (default 10)
      --tag stringArray    tag as key=value (repeatable)
      --timeout duration   how long to wait (default 10m0s)
      --wait               wait for the operation to finish

Global Flags:
      --app tool app use   app to act in (default: tool app use)
)");
  // help wins over missing arguments and required flags
  EXPECT_EQ(Exec({"thing", "get", "--help"}).error, "");
}

TEST(Help, RootListsBuiltInsAndUnknownTopics) {
  // An empty command line prints the root's help. The tree never adds "completion" and "help", yet
  // both are listed.
  Outcome o = Exec({});
  EXPECT_EQ(o.out, R"(A tool for tests

Usage:
  tool [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  thing       Manage things

Flags:
      --app tool app use   app to act in (default: tool app use)
  -h, --help               help for tool

Use "tool [command] --help" for more information about a command.
)");
  o = Exec({"help", "nosuch"});
  // An unknown topic is answered with text and not treated as a failure.
  EXPECT_EQ(o.error, "");
  // Compares the first line only, leaving whatever follows it unchecked.
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "Unknown help topic [`nosuch`]");
}

TEST(Completion, CandidatesForCommandsFlagsAndValues) {
  // The last word is the one being completed, and an empty one stands for a word not yet begun.
  // Candidates come one to a line, followed by a line with a colon and a number; here the rows
  // with candidates end in ":4" and those without in ":0".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"__complete", ""}, "completion\nhelp\nthing\n:4\n"},
      {{"__complete", "th"}, "thing\n:4\n"},
      {{"__complete", "thing", "c"}, "create\n:4\n"},
      {{"__complete", "thing", "create", "--s"}, "--size\n:4\n"},
      {{"__complete", "thing", "create", "--name", ""}, ":0\n"},  // a flag's value: files ok
      {{"__complete", "thing", "get", ""}, ":0\n"},
      {{"__complete", "--app", "a1", "thing", "--a"}, "--app\n:4\n"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Exec(args).out, want) << args.back();
}

TEST(Completion, ScriptsForEachShell) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    Outcome o = Exec({"completion", shell});
    EXPECT_EQ(o.error, "");
    // The script must call back into the hidden command that the test above exercises.
    EXPECT_NE(o.out.find("__complete"), std::string::npos) << shell;
    // This name contains the root command's own, "tool". It doesn't include the text "__complete",
    // so the two checks are independent.
    EXPECT_NE(o.out.find("__tool_complete"), std::string::npos) << shell;
  }
  // A word after the shell's name is refused the same way as one after "thing list".
  EXPECT_EQ(Exec({"completion", "bash", "x"}).error,
            R"(unknown command "x" for "tool completion bash")");
}

}  // namespace
