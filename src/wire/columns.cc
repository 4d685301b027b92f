/*
 * Builds the column tables that turn a record into display text. Each table is a list of header,
 * key and a captureless lambda that reads one cell from the message, so generic code can walk the
 * columns without knowing the kind. Enum cells go through EnumText and instants through
 * TimestampText; the other cells are plain fields, counts or simple formatting. Column order in a
 * table is display order.
 */
#include "wire/columns.h"

#include <fmt/format.h>

#include <ctime>

namespace wire {

using namespace orbelin::v1;

std::string TimestampText(const google::protobuf::Timestamp& t) {
  // From the seconds directly: a time_point in nanoseconds would overflow on a far-off year.
  const std::time_t tt = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  // gmtime_r returns null when the year does not fit in tm_year; the bare count of seconds is
  // shown then.
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t.seconds());
  // 1900LL makes the sum 64-bit, since tm_year near the top of int would overflow with a plain
  // 1900.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900LL,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::vector<Column<Instance>>& InstanceColumns() {
  // Built on the first call and kept until the program exits, so callers may hold the returned
  // reference. The language makes this first initialisation thread-safe, and the same holds for
  // the tables below.
  static const std::vector<Column<Instance>> kColumns = {
      {"NAME", "name", [](const Instance& m) { return m.name(); }},
      {"TYPE", "type", [](const Instance& m) { return m.instance_type(); }},
      {"REGION", "region", [](const Instance& m) { return m.region(); }},
      {"STATE", "state", [](const Instance& m) { return EnumText<ResourceState>(m.state()); }},
  };
  return kColumns;
}

const std::vector<Column<Volume>>& VolumeColumns() {
  // A size_gb of 20 shows as "20GB", with no space, so the cell stays a single word. A volume with
  // no attached_to gives an empty cell, and the column keeps its place.
  static const std::vector<Column<Volume>> kColumns = {
      {"NAME", "name", [](const Volume& m) { return m.name(); }},
      {"SIZE", "size", [](const Volume& m) { return fmt::format("{}GB", m.size_gb()); }},
      {"TYPE", "type", [](const Volume& m) { return m.type(); }},
      {"STATE", "state", [](const Volume& m) { return EnumText<ResourceState>(m.state()); }},
      {"ATTACHED", "attached", [](const Volume& m) { return m.attached_to(); }},
  };
  return kColumns;
}

const std::vector<Column<Snapshot>>& SnapshotColumns() {
  // SOURCE joins two fields with no separator: when only one of them is set, the cell is exactly
  // that one. Its key is "src", not the lowered header, so a key cannot be derived from its header
  // here, nor for VOLUME, ADDRESS or FINGERPRINT.
  static const std::vector<Column<Snapshot>> kColumns = {
      {"NAME", "name", [](const Snapshot& m) { return m.name(); }},
      {"SIZE", "size", [](const Snapshot& m) { return fmt::format("{}GB", m.size_gb()); }},
      {"STATUS", "status", [](const Snapshot& m) { return m.status(); }},
      {"ORIGIN", "origin", [](const Snapshot& m) { return m.origin(); }},
      {"SOURCE", "src", [](const Snapshot& m) { return m.source_volume() + m.source_instance(); }},
  };
  return kColumns;
}

const std::vector<Column<BackupPolicy>>& BackupPolicyColumns() {
  // ENABLED uses fmt because it writes a bool as "true" or "false", where std::to_string would
  // give "1" or "0". The retention numbers are printed as they stand, zero included.
  static const std::vector<Column<BackupPolicy>> kColumns = {
      {"NAME", "name", [](const BackupPolicy& m) { return m.name(); }},
      {"VOLUME", "vol", [](const BackupPolicy& m) { return m.source_volume(); }},
      {"SCHEDULE", "schedule", [](const BackupPolicy& m) { return m.schedule(); }},
      {"KEEP", "keep", [](const BackupPolicy& m) { return std::to_string(m.retention_keep()); }},
      {"DAYS", "days", [](const BackupPolicy& m) { return std::to_string(m.retention_days()); }},
      {"ENABLED", "enabled", [](const BackupPolicy& m) { return fmt::format("{}", m.enabled()); }},
      {"NEXT", "next", [](const BackupPolicy& m) { return TimestampText(m.next_run_at()); }},
  };
  return kColumns;
}

const std::vector<Column<FloatingIp>>& FloatingIpColumns() {
  static const std::vector<Column<FloatingIp>> kColumns = {
      {"ADDRESS", "addr", [](const FloatingIp& m) { return m.address(); }},
      {"TYPE", "type", [](const FloatingIp& m) { return m.type(); }},
      {"ATTACHED", "attached", [](const FloatingIp& m) { return m.attached_to(); }},
  };
  return kColumns;
}

const std::vector<Column<Firewall>>& FirewallColumns() {
  // RULES is the number of entries in the repeated field, not their content; a firewall without
  // rules shows "0".
  static const std::vector<Column<Firewall>> kColumns = {
      {"NAME", "name", [](const Firewall& m) { return m.name(); }},
      {"RULES", "rules", [](const Firewall& m) { return std::to_string(m.rules_size()); }},
  };
  return kColumns;
}

const std::vector<Column<SshKey>>& SshKeyColumns() {
  static const std::vector<Column<SshKey>> kColumns = {
      {"NAME", "name", [](const SshKey& m) { return m.name(); }},
      {"TYPE", "type", [](const SshKey& m) { return m.type(); }},
      {"FINGERPRINT", "fp", [](const SshKey& m) { return m.fingerprint(); }},
  };
  return kColumns;
}

const std::vector<Column<Image>>& ImageColumns() {
  // An image's type is an enum and needs EnumText, unlike the type of a volume, floating IP or SSH
  // key, which is printed directly. A number that the enum does not define shows as digits.
  static const std::vector<Column<Image>> kColumns = {
      {"NAME", "name", [](const Image& m) { return m.name(); }},
      {"TYPE", "type", [](const Image& m) { return EnumText<ImageType>(m.type()); }},
      {"STATUS", "status", [](const Image& m) { return m.status(); }},
      {"PLATFORM", "platform", [](const Image& m) { return m.platform(); }},
      {"ARCH", "arch", [](const Image& m) { return m.architecture(); }},
  };
  return kColumns;
}

}  // namespace wire
