// JSON text in the exact form Go's encoding/json writes: member order kept, two-space indent,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace text {

// A JSON string literal, quotes included.
std::string JSONString(std::string_view s);

// The JSON type of v as Go's decoder names it in errors: string, number, bool, array, object,
// null.
const char* JSONKind(const nlohmann::json& v);

// Parses one JSON value. Throws orbelin::Error worded as Go's decoder words it ("unexpected end
// of JSON input", "invalid character 'x' looking for beginning of value", "invalid character
// 'x' after top-level value") and never echoing the input, which may hold secrets. Nesting
// deeper than 10000 levels is refused before parsing, so hostile input cannot exhaust memory or
// the stack. With trailing_ok, what follows the first value is not read.
nlohmann::json ParseJSON(std::string_view text, bool trailing_ok = false);
nlohmann::ordered_json ParseOrderedJSON(std::string_view text);

// v as one compact JSON document and a line feed, for --output json; invalid UTF-8 in strings
// is replaced by U+FFFD rather than failing.
std::string JSONDocument(const nlohmann::ordered_json& v);

}  // namespace text
