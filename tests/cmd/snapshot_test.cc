// orbelin answers help and the completion of commands and flags from a snapshot of the tree
// taken at build time (orbelin-gendocs snapshot). Restored, it must answer every command's help
// and every such completion exactly as the tree itself, hidden commands included, and leave to
// the program only what needs it.
#include "cli/snapshot.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/kit/app.h"

extern const cli::Snapshot kOrbelinTree;

namespace {

void Walk(const cli::Command& cmd, std::vector<std::vector<std::string>>& paths,
          std::vector<std::string> path) {
  paths.push_back(path);
  for (const auto& child : cmd.Commands()) {
    auto next = path;
    next.push_back(child->Name());
    Walk(*child, paths, next);
  }
}

struct Answer {
  std::string printed;
  bool needs_program = false;
};

Answer Ask(cli::Command& root, std::ostringstream& out, const std::vector<std::string>& args) {
  out.str("");
  Answer a;
  try {
    root.Execute(args);
  } catch (const cli::NeedsProgram&) {
    a.needs_program = true;
  }
  root.ResetFlags();
  a.printed = out.str();
  return a;
}

TEST(Snapshot, TheRestoredTreeAnswersAsTheTreeDoes) {
  std::ostringstream real_out, restored_out;
  auto real = cmd::NewRootWithREST(real_out, nullptr, nullptr);
  auto restored = cli::Restore(kOrbelinTree);
  restored->SetOut(&restored_out);
  restored->SetErr(&restored_out);
  Ask(*real, real_out, {"--help"});  // adds help and completion to both
  Ask(*restored, restored_out, {"--help"});
  std::vector<std::vector<std::string>> paths;
  Walk(*real, paths, {});
  ASSERT_GT(paths.size(), 100u);

  int completed_by_program = 0;
  for (const auto& path : paths) {
    const std::string name = testing::PrintToString(path);
    auto help = path;
    help.push_back("--help");
    const Answer want = Ask(*real, real_out, help);
    const Answer got = Ask(*restored, restored_out, help);
    ASSERT_FALSE(got.needs_program) << name;
    EXPECT_EQ(got.printed, want.printed) << name;
    // What the front restores: only what these words reach.
    {
      std::ostringstream partial_out;
      auto partial = cli::Restore(kOrbelinTree, help);
      partial->SetOut(&partial_out);
      partial->SetErr(&partial_out);
      const Answer got_p = Ask(*partial, partial_out, help);
      ASSERT_FALSE(got_p.needs_program) << name;
      EXPECT_EQ(got_p.printed, want.printed) << name;
    }

    // Flags and subcommands are the snapshot's to complete; argument values the program's.
    for (const std::string current : {"--", "-", ""}) {
      std::vector<std::string> words = {"__complete"};
      words.insert(words.end(), path.begin(), path.end());
      words.push_back(current);
      const Answer want_c = Ask(*real, real_out, words);
      const Answer got_c = Ask(*restored, restored_out, words);
      {
        std::ostringstream partial_out;
        auto partial = cli::Restore(kOrbelinTree, words);
        partial->SetOut(&partial_out);
        partial->SetErr(&partial_out);
        const Answer got_p = Ask(*partial, partial_out, words);
        EXPECT_EQ(got_p.needs_program, got_c.needs_program) << name << " " << current;
        if (!got_p.needs_program) {
          EXPECT_EQ(got_p.printed, want_c.printed) << name << " " << current;
        }
      }
      if (got_c.needs_program) {
        const cli::Command* c = real->Find(path).first;
        EXPECT_TRUE(current.empty() && c->Commands().empty() && c->complete_args) << name;
        ++completed_by_program;
        continue;
      }
      EXPECT_EQ(got_c.printed, want_c.printed) << name << " " << current;
    }
  }
  EXPECT_GT(completed_by_program, 10);
}

TEST(Snapshot, WhatOnlyTheProgramCanDoIsHandedOver) {
  auto restored = cli::Restore(kOrbelinTree);
  std::ostringstream out;
  restored->SetOut(&out);
  restored->SetErr(&out);
  const std::vector<std::vector<std::string>> cases = {
      {"instance", "list"},                             // runs
      {"instance", "list", "--limit", "5", "--help"},   // a number is parsed by the program
      {"instance", "get"},                              // arguments are checked by the program
      {"__complete", "instance", "list", "--app", ""},  // a flag's values come from the API
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(Ask(*restored, out, args).needs_program) << testing::PrintToString(args);
  }
  // A flag's value that names a command leads the restored words astray: handed over, never
  // answered from an outline; a value naming no command is passed over.
  {
    const std::vector<std::string> astray = {"-o", "volume", "instance", "list", "--help"};
    auto partial = cli::Restore(kOrbelinTree, astray);
    std::ostringstream partial_out;
    partial->SetOut(&partial_out);
    partial->SetErr(&partial_out);
    EXPECT_TRUE(Ask(*partial, partial_out, astray).needs_program);
    const std::vector<std::string> passed = {"--profile", "dev", "instance", "list", "--help"};
    auto other = cli::Restore(kOrbelinTree, passed);
    other->SetOut(&partial_out);
    other->SetErr(&partial_out);
    EXPECT_FALSE(Ask(*other, partial_out, passed).needs_program);
    EXPECT_NE(partial_out.str().find("orbelin instance list [flags]"), std::string::npos);
  }
  // A plain string flag and a bool are taken as the program takes them.
  EXPECT_FALSE(Ask(*restored, out, {"instance", "list", "--app", "x", "--help"}).needs_program);
  EXPECT_NE(out.str().find("orbelin instance list [flags]"), std::string::npos);
}

}  // namespace
