// The sandbox's readers of what any local client may send: backup schedules, SSH public keys,
// compose files, HTTP Basic credentials of the token endpoint, the bearer header, and REST
// bodies. The first byte picks the reader; any bytes give a value or a refusal, never a crash,
// and what a reader accepts holds what it promises.
#include "base/error.h"
#include "fuzz_support.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/world.h"
#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: {
        const auto d = sandbox::Interval(s);
        if (d.seconds() < 60) fuzz::Violated("Interval below a minute");
        break;
      }
      case 1: {
        const std::string blob = sandbox::ParsePublicKey(s);
        if (blob.size() < 4) fuzz::Violated("ParsePublicKey: blob without its type");
        break;
      }
      case 2: {
        std::string error;
        const auto services = sandbox::ParseCompose(s, &error);
        for (const auto& svc : services) {
          if (svc.name.empty()) fuzz::Violated("ParseCompose: a service without a name");
          if (error.empty() && svc.image.empty())
            fuzz::Violated("ParseCompose: no image, no error");
        }
        if (error.empty() && services.empty()) fuzz::Violated("ParseCompose: nothing, no error");
        break;
      }
      case 3:
        (void)sandbox::DecodeBasicCredentials(s);
        break;
      case 4: {
        const auto token = sandbox::BearerToken(s);
        if (token && token->size() + 7 != s.size()) fuzz::Violated("BearerToken: length");
        break;
      }
      default:
        (void)text::ParseJSON(s);
        break;
    }
  } catch (const sandbox::Refused&) {
  } catch (const orbelin::Error&) {
  }
  return 0;
}
