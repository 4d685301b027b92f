#include "text/json.h"

#include <fmt/format.h>

#include <sstream>

#include "base/error.h"
#include "text/quote.h"
#include "text/strings.h"

namespace text {

constexpr Escape kJSONEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const int32_t r = DecodeRune(s, i, &w);
    if (const auto escaped = EscapeIn(kJSONEscapes, r)) {
      out += *escaped;
    } else if (r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      // Safe inside HTML, and inside JavaScript for the two line separators, as Go's is.
      out += fmt::format("\\u{:04x}", r);
    } else if (r < 0) {
      // Has to come before the r < 0x20 test, which -1 would also pass. The width is 1 here, so
      // each bad byte gives its own U+FFFD.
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

namespace {

constexpr size_t kMaxDepth = 10000;
// A parsed value costs far more than its text ("{}" is 2 bytes, a parsed object about 64, the
// record made of it hundreds): past these counts a document is taken to be hostile, before any
// of it is parsed.
constexpr size_t kMaxContainers = 250000, kMaxValues = 4000000;

// Checks the nesting depth and the number of objects, arrays and values before parsing.
void CheckDepth(std::string_view t) {
  size_t depth = 0, containers = 0, values = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        throw orbelin::Error(fmt::format("invalid character {} exceeded max depth",
                                         QuoteRune(static_cast<unsigned char>(c))));
      }
      if (++containers > kMaxContainers) {
        throw orbelin::Error(
            fmt::format("the document holds more than {} objects and arrays; stopped reading it",
                        kMaxContainers));
      }
    } else if (c == ',' && ++values > kMaxValues) {
      throw orbelin::Error(
          fmt::format("the document holds more than {} values; stopped reading it", kMaxValues));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

template <typename Json>
Json Parse(std::string_view t, bool trailing_ok) {
  CheckDepth(t);
  try {
    if (trailing_ok) {
      // The stream reader stops after the first value.
      std::istringstream in{std::string(t)};
      Json v;
      in >> v;
      return v;
    }
    return Json::parse(t.begin(), t.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte is the 1-based position of the last byte read; past the end means truncation.
    const size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    // For "[1," e.byte is 4, so pos is 3, the size of the text: it was cut short.
    if (pos >= t.size()) throw orbelin::Error("unexpected end of JSON input");
    const std::string ch = QuoteRune(static_cast<unsigned char>(t[pos]));
    // The library names what it expected only in its message text, so the wording is what tells
    // this case apart: "{} }" ends up here with '}'.
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      throw orbelin::Error(fmt::format("invalid character {} after top-level value", ch));
    }
    throw orbelin::Error(fmt::format("invalid character {} looking for beginning of value", ch));
  } catch (const nlohmann::json::exception&) {
    // Reached by errors other than syntax, such as 1e999, which does not fit a double.
    throw orbelin::Error("invalid JSON input");
  }
}

}  // namespace

nlohmann::json ParseJSON(std::string_view text, bool trailing_ok) {
  return Parse<nlohmann::json>(text, trailing_ok);
}

nlohmann::ordered_json ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text, false);
}

// Unlike JSONString, dump leaves "<", ">" and "&" as they are.
std::string JSONDocument(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace text
