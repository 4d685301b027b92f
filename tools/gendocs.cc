// orbelin-gendocs: writes the man pages or the Markdown reference of orbelin's command tree,
// or the tree's snapshot that the orbelin program answers help and completion from.
//   orbelin-gendocs man DIR         one page per command, section 1
//   orbelin-gendocs markdown DIR    one page per command; stale pages in DIR are removed
//   orbelin-gendocs snapshot FILE   C++ source of the tree (unchanged files keep their time)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/version.h"
#include "cli/docs.h"
#include "cli/snapshot.h"
#include "cmd/kit/app.h"

namespace fs = std::filesystem;

namespace {

// Writes text to path unless it already holds it, so what depends on the file is not rebuilt.
bool WriteChanged(const fs::path& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  const std::string current((std::istreambuf_iterator<char>(old)),
                            std::istreambuf_iterator<char>());
  if (old && current == text) return true;
  old.close();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (out.flush()) return true;
  std::cerr << "orbelin-gendocs: cannot write " << path.string() << "\n";
  return false;
}

}  // namespace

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
    return WriteChanged(dir, cli::SnapshotSource(*root, "kOrbelinTree")) ? 0 : 1;
  }
  std::map<std::string, std::string> pages;
  if (kind == "man") {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = orbelin::kBuildDate;  // YYYY-MM-DD
    const int month = std::stoi(date.substr(5, 2));
    cli::ManHeader header;
    header.date = std::string(kMonths[(month + 11) % 12]) + " " + date.substr(0, 4);
    header.source = std::string("orbelin ") + orbelin::kVersion;
    header.manual = "orbelin Manual";
    pages = cli::ManPages(*root, header);
  } else {
    pages = cli::MarkdownPages(*root);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string ext = kind == "man" ? ".1" : ".md";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ext && pages.count(name) == 0) fs::remove(entry.path(), ec);
  }
  for (const auto& [name, text] : pages) {
    if (!WriteChanged(dir / name, text)) return 1;  // unchanged pages keep their time stamps
  }
  return 0;
}
