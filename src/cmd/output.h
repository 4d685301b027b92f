// Output helpers shared by every command group: enumeration names and operation reports.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

#include "orbelin/v1/common.pb.h"

namespace cmd {

// The value name of an enumeration, or its decimal digits when the contract names no such value.
template <typename E>
std::string EnumName(int value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = desc->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::to_string(value);
}

// "operation <id> (<state>)", with " resource=<id>" for calls that create a resource.
std::string operationLine(const orbelin::v1::Operation& op, bool with_resource);

// The value of a user-data flag: inline text, or the content of the file named after "@".
std::string readUserData(const std::string& value);

}  // namespace cmd
