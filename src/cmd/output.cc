/*
 * Formats an operation as one newline-terminated report line, and expands a flag value that may
 * point at a file.
 */
#include "cmd/output.h"

#include <fmt/format.h>

#include "base/file.h"

namespace cmd {

std::string operationLine(const orbelin::v1::Operation& op, bool with_resource) {
  const std::string state = EnumName<orbelin::v1::OperationState>(op.state());
  if (with_resource) {
    return fmt::format("operation {} ({}) resource={}\n", op.id(), state, op.resource_id());
  }
  return fmt::format("operation {} ({})\n", op.id(), state);
}

std::string readUserData(const std::string& value) {
  // A lone "@" reaches ReadFile with an empty path.
  if (value.empty() || value[0] != '@') return value;
  return orbelin::ReadFile(value.substr(1));
}

}  // namespace cmd
