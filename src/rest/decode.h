// Reading the API's answers into records, by each record's Fields: the decoder's messages name
// the record as the API's Go code does ("rest.Service").
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "text/json.h"
#include "text/json_reader.h"
#include "wire/records.h"

namespace rest {
namespace decode {

using nlohmann::json;

// The API's records are Go structs of package rest, as its decoding errors name them.
inline text::JSONReader Reader(const json& v, std::string type) {
  return text::JSONReader(v, "rest", std::move(type));
}

template <typename T>
T Decode(const json& v);

// A record's Go type in the decoder's messages: "rest.Service".
template <typename T>
std::string GoType() {
  return std::string("rest.") + wire::RecordName<T>();
}

// One field, by its type: text, flag, integer, time, list of records or record.
template <typename T>
void ReadField(const text::JSONReader& r, const char* key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    r.Text(key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    r.Bool(key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    r.Int(key, out);
  } else if constexpr (std::is_same_v<T, std::optional<wire::Time>>) {
    r.Instant(key, out);
  } else if constexpr (wire::Record<T>) {
    r.Object(key, out, GoType<T>().c_str(), Decode<T>);
  } else {
    using E = typename T::value_type;
    r.List(key, out, GoType<E>().c_str(), Decode<E>);
  }
}

template <typename T>
T Decode(const json& v) {
  const auto r = Reader(v, wire::RecordName<T>());
  T out;
  wire::Fields(out, [&r](const char* key, auto& field) { ReadField(r, key, field); });
  return out;
}

// A decoder for an answer: parse the JSON (one value, nothing after it) and read it.
template <typename T, typename F>
std::function<void(const std::string&)> Into(T& out, F read) {
  return [&out, read](const std::string& body) {
    json v;
    v = text::ParseJSON(body);
    out = read(v);
  };
}

// An envelope {"key": [records]}.
template <typename T>
std::function<void(const std::string&)> Envelope(std::vector<T>& out, const char* type,
                                                 const char* key) {
  return Into(out, [=](const json& v) {
    std::vector<T> list;
    Reader(v, type).List(key, list, GoType<T>().c_str(), Decode<T>);
    return list;
  });
}

}  // namespace decode
}  // namespace rest
