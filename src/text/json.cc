#include "text/json.h"

#include <fmt/format.h>

#include "text/quote.h"

namespace text {

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const int32_t r = DecodeRune(s, i, &w);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        out += fmt::format("\\u{:04x}", r);
        continue;
      default: break;
    }
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else if (r < 0x20) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, w));
    }
  }
  return out + "\"";
}

const char* JSONKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace text
