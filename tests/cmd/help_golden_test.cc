// Every command's --help against a checked-in golden file, so that no refactoring changes a
// user-visible text unnoticed. After an intended change, regenerate it with
//   ORBELIN_UPDATE_GOLDEN=1 build/tests/help_golden_test
// and review the difference before committing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/cli.h"

namespace {

void Walk(const cli::Command& cmd, std::vector<std::vector<std::string>>& paths,
          std::vector<std::string> path) {
  if (cmd.hidden) return;
  paths.push_back(path);
  for (const auto& child : cmd.Commands()) {
    auto next = path;
    next.push_back(child->Name());
    Walk(*child, paths, next);
  }
}

TEST(Help, EveryCommandMatchesTheGoldenFile) {
  std::ostringstream sink;
  auto root = cmd::NewRootWithREST(sink, nullptr, nullptr);
  // help and completion are added when the tree first runs.
  root->Execute({"--help"});
  std::vector<std::vector<std::string>> paths;
  Walk(*root, paths, {});

  std::string got;
  for (const auto& path : paths) {
    auto args = path;
    args.push_back("--help");
    auto r = support::RunCli(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    std::string name = "orbelin";
    for (const auto& p : path) name += " " + p;
    got += "=== " + name + "\n" + r.out;
  }

  const std::string file = std::string(ORBELIN_GOLDEN_DIR) + "/help.txt";
  if (!std::string(getenv("ORBELIN_UPDATE_GOLDEN") ? getenv("ORBELIN_UPDATE_GOLDEN") : "")
           .empty()) {
    std::ofstream(file, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << file;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << file << "; generate it with ORBELIN_UPDATE_GOLDEN=1";
  const std::string want(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(got, want) << "help texts changed; if intended, regenerate " << file;
}

}  // namespace
