// orbelin-gendocs: writes the man pages or the Markdown reference of orbelin's command tree.
//   orbelin-gendocs man DIR        one page per command, section 1
//   orbelin-gendocs markdown DIR   one page per command; stale pages in DIR are removed
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/version.h"
#include "cmd/app.h"
#include "command/docs.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "man" && std::string(argv[1]) != "markdown")) {
    std::cerr << "usage: orbelin-gendocs man|markdown DIR\n";
    return 2;
  }
  const std::string kind = argv[1];
  const fs::path dir = argv[2];
  std::ostringstream sink;
  auto root = cmd::NewRootWithREST(sink, nullptr, nullptr);
  std::map<std::string, std::string> pages;
  if (kind == "man") {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = orbelin::kBuildDate;  // YYYY-MM-DD
    const int month = std::stoi(date.substr(5, 2));
    command::ManHeader header;
    header.date = std::string(kMonths[(month + 11) % 12]) + " " + date.substr(0, 4);
    header.source = std::string("orbelin ") + orbelin::kVersion;
    header.manual = "orbelin Manual";
    pages = command::ManPages(*root, header);
  } else {
    pages = command::MarkdownPages(*root);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string ext = kind == "man" ? ".1" : ".md";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ext && pages.count(name) == 0) fs::remove(entry.path(), ec);
  }
  for (const auto& [name, text] : pages) {
    const fs::path path = dir / name;
    std::ifstream old(path, std::ios::binary);
    const std::string current((std::istreambuf_iterator<char>(old)),
                              std::istreambuf_iterator<char>());
    if (current == text) continue;  // unchanged pages keep their time stamps
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "orbelin-gendocs: cannot write " << path.string() << "\n";
      return 1;
    }
  }
  return 0;
}
