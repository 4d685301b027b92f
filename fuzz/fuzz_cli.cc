// Any command line through the real command tree, with factories that refuse to connect: it
// ends in success, help or an orbelin::Error, never a crash or another exception.
#include <sstream>

#include "base/error.h"
#include "cmd/kit/app.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<std::string> args =
      fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), 24);
  // The tree is built once per process (building it is most of a run's cost); what a run
  // changes is put back before the next: flags, the --jq program, the written text.
  static std::ostringstream out;
  static std::istringstream in;
  static const std::unique_ptr<cli::Command> root = [] {
    const cmd::ClientFunc refuse = []() -> cmd::ClientCall {
      throw orbelin::Error("no connection while fuzzing");
    };
    const cmd::RESTFunc refuse_rest = []() -> std::shared_ptr<rest::Client> {
      throw orbelin::Error("no connection while fuzzing");
    };
    auto built = cmd::NewRootWithREST(out, refuse, refuse_rest);
    cmd::App& app = cmd::AppOf(*built);
    app.in = &in;
    app.err = &out;
    app.browser = [](const std::string&) {};
    return built;
  }();
  root->ResetFlags();
  cmd::AppOf(*root).filtered.reset();
  out.str("");
  out.clear();
  in.str("");
  in.clear();
  try {
    root->Execute(args);
  } catch (const orbelin::Error&) {
  } catch (const orbelin::ExitStatus&) {
  } catch (const std::exception& e) {
    fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
