// config.json as any bytes: Load never crashes (a malformed file is ignored whole), and what it
// reads survives saving and loading again unchanged.
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "cliconf/config.h"
#include "fuzz_support.h"

namespace {
std::string g_file;

void Write(const std::string& text) {
  std::ofstream(g_file, std::ios::binary | std::ios::trunc) << text;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = fuzz::PrivateHome();
  unsetenv("ORBELIN_REST");  // the stored value must count
  std::filesystem::create_directories(home + "/.orbelin");
  g_file = home + "/.orbelin/config.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write(std::string(reinterpret_cast<const char*>(data), size));
  cliconf::Config c;
  try {
    c = cliconf::Load();
  } catch (const orbelin::Error&) {
    return 0;
  }
  const std::string saved = cliconf::Marshal(c);
  Write(saved);
  if (cliconf::Marshal(cliconf::Load()) != saved) fuzz::Violated("config round trip");
  return 0;
}
