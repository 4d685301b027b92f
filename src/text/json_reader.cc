/*
 * Copies members of a parsed JSON object into typed fields, one call per field. Each reader method
 * goes through one lookup that filters out absent and null members and checks the JSON type, so
 * the methods only convert and assign. The reader holds a reference to the value, which must
 * outlive it. A throw leaves the fields read by earlier calls already set.
 */
#include "text/json_reader.h"

#include <fmt/format.h>

#include "text/json.h"
#include "text/quote.h"

namespace text {

using nlohmann::json;

JSONReader::JSONReader(const json& v, std::string_view pkg, std::string type)
    : v_(v), type_(std::move(type)) {
  // A null value is accepted and then behaves as an object without members. The message uses type_
  // because type has been moved from by now.
  if (!v.is_object() && !v.is_null()) {
    throw orbelin::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}.{}",
                                     JSONKind(v), pkg, type_));
  }
}

const json* JSONReader::Get(const char* key, bool (json::*is)() const noexcept,
                            const char* go_type) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  // Null was ruled out above, so it is never reported as a mismatch, whatever type is asked for.
  if (!((*it).*is)()) throw Mismatch(*it, key, go_type);
  return &*it;
}

void JSONReader::Text(const char* key, std::string& out) const {
  if (auto* v = Get(key, &json::is_string, "string")) out = v->get<std::string>();
}

void JSONReader::Bool(const char* key, bool& out) const {
  if (auto* v = Get(key, &json::is_boolean, "bool")) out = v->get<bool>();
}

void JSONReader::Int(const char* key, int64_t& out) const {
  if (auto* v = Get(key, &json::is_number, "int64")) {
    // Get let any number through, so that a fraction gets a message with the number itself. A
    // number written as 2.0 or 1e3 is held as floating point and is refused too.
    if (!v->is_number_integer()) {
      throw orbelin::Error(
          fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type int64",
                      v->dump(), type_, key));
    }
    out = v->get<int64_t>();
  }
}

void JSONReader::Instant(const char* key, std::optional<Time>& out) const {
  if (auto* v = Get(key, &json::is_string, "time.Time")) {
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) {
      throw orbelin::Error(
          fmt::format("parsing time {} as RFC 3339: cannot parse", Quote(v->get<std::string>())));
    }
    // Assigned only after the parse succeeded, so a bad instant leaves out untouched.
    out = *t;
  }
}

orbelin::Error JSONReader::Mismatch(const json& v, const char* key, const char* go_type) const {
  return orbelin::Error(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JSONKind(v),
                  type_, key, go_type));
}

}  // namespace text
