// Any command line through the real command tree, with factories that refuse to connect: it
// ends in success, help or an orbelin::Error, never a crash or another exception.
#include <sstream>

#include "base/error.h"
#include "cmd/app.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<std::string> args =
      fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), 24);
  std::ostringstream out;
  std::istringstream in;
  const cmd::ClientFunc refuse = []() -> cmd::ClientCall {
    throw orbelin::Error("no connection while fuzzing");
  };
  const cmd::RESTFunc refuse_rest = []() -> std::shared_ptr<rest::Client> {
    throw orbelin::Error("no connection while fuzzing");
  };
  auto root = cmd::NewRootWithREST(out, refuse, refuse_rest);
  cmd::App& app = cmd::AppOf(*root);
  app.in = &in;
  app.err = &out;
  app.browser = [](const std::string&) {};
  try {
    root->Execute(args);
  } catch (const orbelin::Error&) {
  } catch (const std::exception& e) {
    fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
