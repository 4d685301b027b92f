// orbelin-sandbox: a local stand-in for the cloud service, for demos, scripts and CI.
#include <absl/synchronization/mutex.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/commands.h"

int main(int argc, char** argv) {
  // Everything the sandbox writes (database, keys, pid file) is the owner's alone.
  umask(077);
  // The abseil of the system is built with its mutexes' deadlock detection on: every lock
  // taken by gRPC's threads then updates a graph of the locks held, a cost and no help here.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::ostringstream err;
  try {
    auto root = sandbox::NewRoot(std::cout);
    root->SetErr(&err);
    root->Execute(std::vector<std::string>(argv + 1, argv + argc));
    std::cerr << err.str();
    std::cout.flush();
    if (!std::cout) throw orbelin::Error("write error: standard output failed");
  } catch (const orbelin::ExitStatus& e) {
    std::cerr << err.str();
    if (*e.what() != '\0') std::cerr << e.what() << "\n";
    return e.Code();
  } catch (const std::exception& e) {
    // One line of our own name, as scripts have always read it, and the usage hint after a
    // mistyped command or flag.
    std::string said = err.str();
    if (said.rfind("Error: ", 0) == 0) said = said.substr(7);
    if (said.empty()) said = std::string(e.what()) + "\n";
    std::cerr << "orbelin-sandbox: " << said;
    return 1;
  }
  return 0;
}
