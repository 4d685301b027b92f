// The columns each kind's list shows, declared once: the CLI prints a record as its line
// ("<id>  key=value ...") or a table's row under the headers, and the sandbox's console shows
// the same columns in its tables. The id leads every row and is no column here.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <vector>

#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/image.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/storage.pb.h"

namespace wire {

template <typename M>
struct Column {
  const char* header;  // a table's header ("SIZE")
  const char* key;     // a line's key ("size")
  std::string (*cell)(const M&);
};

// An enum value's name in the contract ("RESOURCE_STATE_RUNNING"), or its number.
template <typename E>
std::string EnumText(int value) {
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::to_string(value);
}
// A resource state as the CLI says it: "RESOURCE_STATE_RUNNING" is "running".
std::string ShortState(const std::string& state);
// An instant as RFC 3339 in UTC, whole seconds, from its seconds (a far-off year included).
std::string TimestampText(const google::protobuf::Timestamp& t);

// The columns of each kind's list, in the order they show.
const std::vector<Column<orbelin::v1::Instance>>& InstanceColumns();
const std::vector<Column<orbelin::v1::Volume>>& VolumeColumns();
const std::vector<Column<orbelin::v1::Snapshot>>& SnapshotColumns();
const std::vector<Column<orbelin::v1::BackupPolicy>>& BackupPolicyColumns();
const std::vector<Column<orbelin::v1::FloatingIp>>& FloatingIpColumns();
const std::vector<Column<orbelin::v1::Firewall>>& FirewallColumns();
const std::vector<Column<orbelin::v1::SshKey>>& SshKeyColumns();
const std::vector<Column<orbelin::v1::Image>>& ImageColumns();
// What -o wide shows after an instance's columns: the addresses and the tags.
const std::vector<Column<orbelin::v1::Instance>>& InstanceWideColumns();

// Any field of a record as one cell, by its JSON name ("publicIp"): a text, number, state or
// time as it reads, a list joined with commas, a map as key=value pairs; none for a name the
// record has no field of.
std::optional<std::string> FieldCell(const google::protobuf::Message& m, const std::string& json);

// The (key, cell) pairs of a record's line, and the tab-joined headers of its table.
template <typename M>
std::vector<std::pair<std::string, std::string>> LineFields(const std::vector<Column<M>>& columns,
                                                            const M& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : columns) out.emplace_back(c.key, c.cell(m));
  return out;
}

}  // namespace wire
