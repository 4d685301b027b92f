// orbelin-gendocs: writes the man pages or the Markdown reference of orbelin's command tree,
// or the tree's snapshot that the orbelin program answers help and completion from.
//   orbelin-gendocs man DIR         one page per command, section 1
//   orbelin-gendocs markdown DIR    one page per command; stale pages in DIR are removed
//   orbelin-gendocs snapshot FILE   C++ source of the tree (unchanged files keep their time)
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/version.h"
#include "cli/docs.h"
#include "cli/snapshot.h"
#include "cmd/kit/app.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[1] : "";
  if (kind != "man" && kind != "markdown" && kind != "snapshot") {
    std::cerr << "usage: orbelin-gendocs man|markdown DIR | snapshot FILE\n";
    return 2;
  }
  const fs::path dir = argv[2];
  std::ostringstream sink;
  auto root = cmd::NewRootWithREST(sink, nullptr, nullptr);
  if (kind == "snapshot") {
    if (cli::WriteChanged(dir.string(), cli::SnapshotSource(*root, "kOrbelinTree"))) return 0;
    std::cerr << "orbelin-gendocs: cannot write " << dir.string() << "\n";
    return 1;
  }
  const auto pages =
      kind == "man" ? cli::ManPages(*root, cli::ManHeaderOf(orbelin::kBuildDate, orbelin::kVersion))
                    : cli::MarkdownPages(*root);
  std::ostringstream failed;
  if (cli::WritePages(dir.string(), kind == "man" ? "1" : "md", pages, failed)) return 0;
  std::cerr << "orbelin-gendocs: " << failed.str();
  return 1;
}
