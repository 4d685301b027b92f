// Reading a JSON object into a struct the way Go's encoding/json does, with its error texts:
// the servers' answers are read leniently, and a wrong type fails the whole answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "text/timefmt.h"

namespace text {

// Unknown keys are ignored, a missing key or null leaves the field as it is, a value of another
// JSON type throws "json: cannot unmarshal ... into Go struct field <type>.<key> ...". pkg and
// type name the struct as Go would ("rest", "Service"); a value that is neither an object nor
// null throws "... into Go value of type <pkg>.<type>".
class JSONReader {
 public:
  JSONReader(const nlohmann::json& v, std::string_view pkg, std::string type);

  void Text(const char* key, std::string& out) const;
  void Bool(const char* key, bool& out) const;
  void Int(const char* key, int64_t& out) const;
  // An RFC 3339 instant (Go's time.Time).
  void Instant(const char* key, std::optional<Time>& out) const;
  // An array of objects, each read by read(element); elem_type names them in errors.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, const char* elem_type, F read) const {
    if (auto* v = Get(key, &nlohmann::json::is_array, "[]")) {
      out.clear();
      for (const nlohmann::json& e : *v) {
        if (!e.is_object() && !e.is_null()) throw Mismatch(e, key, elem_type);
        out.push_back(read(e));
      }
    }
  }
  template <typename T, typename F>
  void Object(const char* key, T& out, const char* go_type, F read) const {
    if (auto* v = Get(key, &nlohmann::json::is_object, go_type)) out = read(*v);
  }

 private:
  // The member under key, nullptr when absent or null; throws when is() does not hold.
  const nlohmann::json* Get(const char* key, bool (nlohmann::json::*is)() const noexcept,
                            const char* go_type) const;
  orbelin::Error Mismatch(const nlohmann::json& v, const char* key, const char* go_type) const;

  const nlohmann::json& v_;
  std::string type_;
};

}  // namespace text
