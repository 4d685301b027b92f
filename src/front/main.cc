// orbelin: what needs only the command tree (help, a mistyped command, the completion of
// commands and flags, --version) is answered here, from a snapshot of the tree written at
// build time, without loading gRPC, protobuf or OpenSSL, whose start-up costs several times
// that of the answer. Everything else runs orbelin-core, the whole program, in this process
// (exec), with the same arguments; whenever in doubt, this hands over.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "cli/snapshot.h"
#include "text/controls.h"

extern const cli::Snapshot kOrbelinTree;

namespace {

// This program's own path with every link followed: /proc's word where there is a /proc,
// else argv[0] as given (a path) or as the shell found it in PATH (containers and chroots
// without /proc); empty when neither tells.
std::string SelfPath(const char* argv0) {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && static_cast<size_t>(n) < self.size()) {
    self.resize(static_cast<size_t>(n));
    return self;
  }
  const std::string name = argv0 == nullptr ? "" : argv0;
  if (name.empty()) return "";
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.push_back(name);
  } else {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "" : path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
    }
  }
  for (const std::string& c : candidates) {
    char real[PATH_MAX];
    if (access(c.c_str(), X_OK) == 0 && realpath(c.c_str(), real) != nullptr) return real;
  }
  return "";
}

// The whole program: next to this one in a build folder, under libexec once installed.
int RunCore(char** argv) {
  const std::string self = SelfPath(argv[0]);
  if (self.empty()) {
    std::cerr << "error: cannot find this program's own path: neither /proc/self/exe nor "
                 "argv[0] names it\n";
    return 1;
  }
  const std::string dir = self.substr(0, self.rfind('/'));
  for (const std::string& core :
       {dir + "/orbelin-core", dir + "/../libexec/orbelin/orbelin-core"}) {
    execv(core.c_str(), argv);
    if (errno != ENOENT) {
      std::cerr << "error: cannot run " << core << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  std::cerr << "error: orbelin-core is missing; reinstall orbelin (looked next to " << self
            << " and in ../libexec/orbelin)\n";
  return 1;
}

// Whether the program would report failures as a JSON document (then its own rules apply).
bool DocumentRequested(cli::Command& root) {
  const char* env = std::getenv("ORBELIN_OUTPUT");
  return !root.FindFlag("output")->value->String().empty() ||
         !root.FindFlag("jq")->value->String().empty() || (env != nullptr && *env != '\0');
}

// Writes what the tree printed as the program does: control characters shown escaped.
bool Print(const std::string& s) {
  {
    text::ControlFilterStream filtered(std::cout);
    filtered << s;
  }
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << orbelin::VersionLine("orbelin");
    return std::cout.flush() ? 0 : 1;
  }
  try {
    std::ostringstream printed;
    // Only what the words reach (a tree of 180 commands restored whole was half of this
    // program's own time), left for the process's end to reclaim (still reachable from here):
    // taking it apart would cost more than building it.
    static cli::Command* const tree = cli::Restore(kOrbelinTree, args).release();
    cli::Command& root = *tree;
    root.SetOut(&printed);
    root.SetErr(&printed);
    try {
      root.Execute(args);
    } catch (const cli::UnknownCommand& e) {
      if (DocumentRequested(root)) return RunCore(argv);
      Print(printed.str());
      std::cerr << "error: " << text::EscapeControls(e.what()) << "\n";
      return 1;
    }
    if (Print(printed.str())) return 0;
    std::cerr << "error: write error: standard output failed\n";
    return 1;
  } catch (const cli::NeedsProgram&) {
  } catch (const std::exception&) {
    // Any other failure is the program's to report, in its own words and format.
  }
  return RunCore(argv);
}
