// Go-style quoting, UTF-8 handling, JSON text, control-character escaping and the tab writer:
// any bytes, no crash; quoted and escaped forms are valid UTF-8 without raw control bytes.
#include <sstream>

#include "base/error.h"
#include "fuzz_support.h"
#include "text/controls.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/tabwriter.h"

namespace {
bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string quoted = text::Quote(s);
  if (!text::ValidUTF8(quoted) || HasControl(quoted)) fuzz::Violated("Quote");
  const std::string json = text::JSONString(s);
  for (unsigned char c : json) {
    if (c < 0x20) fuzz::Violated("JSONString");
  }
  if (!text::ValidUTF8(json)) fuzz::Violated("JSONString");
  const std::string escaped = text::EscapeControls(s);
  for (unsigned char c : escaped) {
    if (c < 0x20 && c != '\t' && c != '\n') fuzz::Violated("EscapeControls");
  }
  (void)text::RuneCount(s);
  try {
    (void)text::ParseJSON(s);
  } catch (const orbelin::Error&) {
  }
  std::ostringstream out;
  text::TabWriter w(out);
  w << s;
  w.Flush();
  return 0;
}
