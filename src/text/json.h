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

}  // namespace text
