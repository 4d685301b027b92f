// The two pure helpers with rules: parseKeyValues (split at the first "=", the last key wins;
// an orbelin::Error for a value without "=" or with an empty key) and appTreeRows (every app at
// most once, each child after its parent, one level deeper).
#include <map>
#include <set>

#include "base/error.h"
#include "cmd/app_tree.h"
#include "cmd/kit/app.h"
#include "fuzz_support.h"
#include "orbelin/v1/iam.pb.h"

namespace {

void KeyValues(const std::vector<std::string>& values) {
  std::map<std::string, std::string> got;
  try {
    got = cmd::parseKeyValues(values);
  } catch (const orbelin::Error&) {
    for (const auto& v : values) {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return;  // refused for a reason
    }
    fuzz::Violated("parseKeyValues refused key=value pairs");
  }
  std::map<std::string, std::string> want;
  for (const auto& v : values) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
      fuzz::Violated("parseKeyValues accepted a value without a key or =");
    }
    want[v.substr(0, eq)] = v.substr(eq + 1);
  }
  if (got != want) fuzz::Violated("parseKeyValues result");
}

// Lines "id parent name": the apps of a ListApps answer.
void Tree(const std::vector<std::string>& lines) {
  google::protobuf::RepeatedPtrField<orbelin::v1::App> apps;
  for (const auto& line : lines) {
    auto* a = apps.Add();
    const auto parts = fuzz::Split(line, 3);
    a->set_id(parts[0]);
    if (parts.size() > 1) a->set_parent_id(parts[1]);
    if (parts.size() > 2) a->set_name(parts[2]);
  }
  const auto rows = cmd::appTreeRows(apps);
  std::map<std::string, int> depth;  // id -> depth, in the order printed
  for (const auto& row : rows) {
    const std::string& id = row.app->id();
    if (!depth.emplace(id, row.depth).second) fuzz::Violated("an app printed twice");
    const std::string& parent = row.app->parent_id();
    if (row.depth > 0) {
      auto it = depth.find(parent);
      if (it == depth.end()) fuzz::Violated("a child before its parent");
      if (it->second + 1 != row.depth) fuzz::Violated("a child not one level below its parent");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\n') {
      parts.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  if (data[0] & 1) {
    KeyValues(parts);
  } else {
    // Fields are separated by NUL within a line; a line without NUL is an id alone.
    Tree(parts);
  }
  return 0;
}
