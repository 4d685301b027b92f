// config.json as any bytes: what Load makes of the text never crashes (a malformed file is
// ignored whole), and what it reads survives saving and loading again unchanged. The file's
// text goes to the loader in memory; reading the file itself is covered by the regular tests.
#include <cstdlib>

#include "base/error.h"
#include "cliconf/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  unsetenv("ORBELIN_REST");  // the stored value must count
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cliconf::Config c;
  try {
    c = cliconf::FromFileText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const orbelin::Error&) {
    return 0;
  }
  const std::string saved = cliconf::Marshal(c);
  if (cliconf::Marshal(cliconf::FromFileText(saved)) != saved) {
    fuzz::Violated("config round trip");
  }
  return 0;
}
