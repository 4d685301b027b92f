// A stack file as any bytes: it is read, or refused with its place ("web.yaml:L:C: …"), and
// what is read plans against an empty app without failing. Files it names are looked for in
// an empty folder, so every reference is refused like a missing file.
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "fuzz_support.h"
#include "stack/file.h"
#include "stack/plan.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  stack::File f;
  try {
    f = stack::ParseFile(text, "web.yaml", fuzz::PrivateHome());
  } catch (const orbelin::Error& e) {
    if (std::string(e.what()).rfind("web.yaml:", 0) != 0)
      fuzz::Violated("a refusal without its place");
    return 0;
  }
  const stack::Plan p = stack::MakePlan(f, {}, {});
  if (p.Count(stack::Step::Delete) != 0 || !p.refusals.empty()) {
    fuzz::Violated("an empty app planned with deletions or refusals");
  }
  return 0;
}
