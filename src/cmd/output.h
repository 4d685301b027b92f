// Output helpers shared by every command group: enumeration names and operation reports.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace cmd {

// The value name of an enumeration, or its decimal digits when the contract names no such value.
template <typename E>
std::string EnumName(int value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = desc->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::to_string(value);
}

}  // namespace cmd
