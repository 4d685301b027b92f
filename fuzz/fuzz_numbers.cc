// The number, bool and duration parsers: any text either parses or fails with orbelin::Error;
// a parsed duration survives printing and parsing again.
#include "base/error.h"
#include "fuzz_support.h"
#include "text/strconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (int bits : {32, 64}) {
    try {
      (void)text::ParseInt(s, bits);
    } catch (const orbelin::Error&) {
    }
  }
  try {
    (void)text::ParseBool(s);
  } catch (const orbelin::Error&) {
  }
  try {
    (void)text::ParseFloat(s);
  } catch (const orbelin::Error&) {
  }
  try {
    const text::Duration d = text::ParseDuration(s);
    if (text::ParseDuration(text::FormatDuration(d)) != d) fuzz::Violated("duration round trip");
  } catch (const orbelin::Error&) {
  }
  return 0;
}
