/*
 * Turns protobuf records into text cells for lists. Each column table is a function-local static,
 * built on the first call and returned by reference, so callers can hold on to it while the
 * program runs. Its entries pair a header and a key with a lambda that must capture nothing, since
 * Column stores a plain function pointer. Most cells call the generated getters directly;
 * FieldCell instead finds a field by name at run time through protobuf reflection, and the wide
 * instance table uses it for the tags.
 */
#include "wire/columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace wire {

using namespace orbelin::v1;

// Fractions of a second are dropped, and seconds before 1970 work too: -1 gives
// 1969-12-31T23:59:59Z.
std::string TimestampText(const google::protobuf::Timestamp& t) {
  // From the seconds directly: a time_point in nanoseconds would overflow on a far-off year.
  const std::time_t tt = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm_year; the bare count of seconds is shown then.
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t.seconds());
  // tm_year counts from 1900, and the long long constant keeps the sum from overflowing int near
  // the top of the range.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900LL,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// STATE carries the full enum name, or the number when the contract has no name for it; ShortState
// is what makes it short.
const std::vector<Column<Instance>>& InstanceColumns() {
  static const std::vector<Column<Instance>> kColumns = {
      {"NAME", "name", [](const Instance& m) { return m.name(); }},
      {"TYPE", "type", [](const Instance& m) { return m.instance_type(); }},
      {"REGION", "region", [](const Instance& m) { return m.region(); }},
      {"STATE", "state", [](const Instance& m) { return EnumText<ResourceState>(m.state()); }},
  };
  return kColumns;
}

// The prefix is 15 characters long and is cut only at the start. Text without it is just lowered,
// so a state given as a number, such as "7", comes back unchanged.
std::string ShortState(const std::string& state) {
  std::string word = state.rfind("RESOURCE_STATE_", 0) == 0 ? state.substr(15) : state;
  // The cast to unsigned char matters: std::tolower is undefined for a negative char.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// The tags cell dereferences FieldCell's result unchecked, which holds only as long as Instance
// has a field called tags. Renaming that field in the contract means changing the string here, as
// the compiler cannot catch it.
const std::vector<Column<Instance>>& InstanceWideColumns() {
  static const std::vector<Column<Instance>> kColumns = {
      {"PUBLIC_IP", "public_ip", [](const Instance& m) { return m.public_ip(); }},
      {"PRIVATE_IP", "private_ip", [](const Instance& m) { return m.private_ip(); }},
      {"TAGS", "tags", [](const Instance& m) { return *FieldCell(m, "tags"); }},
  };
  return kColumns;
}

// Looks the field up, then picks one of three forms: a map, a list or a single value. An empty
// optional means there is no such field, while a field that is there but unset gives its default
// as text, such as "0" or "false".
std::optional<std::string> FieldCell(const google::protobuf::Message& m, const std::string& json) {
  using google::protobuf::FieldDescriptor;
  const auto* desc = m.GetDescriptor();
  const FieldDescriptor* f = nullptr;
  for (int i = 0; i < desc->field_count(); ++i) {
    // Both spellings match, so publicIp and public_ip find the same field.
    if (desc->field(i)->json_name() == json || desc->field(i)->name() == json) f = desc->field(i);
  }
  if (f == nullptr) return std::nullopt;
  const auto* r = m.GetReflection();
  // Formats one value. An at of 0 or more picks an element of a repeated field, and -1 reads a
  // singular one. The message is a parameter because map entries are messages of their own, with
  // their own reflection.
  const auto scalar = [&](const google::protobuf::Message& of, const FieldDescriptor* field,
                          int at) -> std::string {
    const auto* rr = of.GetReflection();
    const bool rep = at >= 0;
    // Reflection getters must match the field's C++ type and whether it repeats; protobuf treats a
    // mismatch as a fatal usage error, hence the pair of calls in each case.
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return rep ? rr->GetRepeatedString(of, field, at) : rr->GetString(of, field);
      case FieldDescriptor::CPPTYPE_ENUM:
        return (rep ? rr->GetRepeatedEnum(of, field, at) : rr->GetEnum(of, field))->name();
      case FieldDescriptor::CPPTYPE_BOOL:
        return (rep ? rr->GetRepeatedBool(of, field, at) : rr->GetBool(of, field)) ? "true"
                                                                                   : "false";
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(rep ? rr->GetRepeatedInt32(of, field, at) : rr->GetInt32(of, field));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(rep ? rr->GetRepeatedInt64(of, field, at) : rr->GetInt64(of, field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(rep ? rr->GetRepeatedUInt32(of, field, at)
                                  : rr->GetUInt32(of, field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(rep ? rr->GetRepeatedUInt64(of, field, at)
                                  : rr->GetUInt64(of, field));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // fmt prints the shortest digits that round-trip, so 0.5 stays "0.5" where std::to_string
        // would give "0.500000".
        return fmt::format("{}",
                           rep ? rr->GetRepeatedDouble(of, field, at) : rr->GetDouble(of, field));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return fmt::format("{}",
                           rep ? rr->GetRepeatedFloat(of, field, at) : rr->GetFloat(of, field));
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const auto& inner = rep ? rr->GetRepeatedMessage(of, field, at) : rr->GetMessage(of, field);
        if (const auto* t = dynamic_cast<const google::protobuf::Timestamp*>(&inner)) {
          // A zero timestamp gives an empty cell rather than the first second of 1970.
          return t->seconds() == 0 && t->nanos() == 0 ? "" : TimestampText(*t);
        }
        // Other nested messages are shown in protobuf's one-line debug form.
        return inner.ShortDebugString();
      }
    }
    return "";
  };
  // Must come before the is_repeated test: protobuf reports a map field as repeated too, with an
  // entry message for each pair.
  if (f->is_map()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const auto& entry = r->GetRepeatedMessage(m, f, i);
      pairs.emplace_back(scalar(entry, entry.GetDescriptor()->map_key(), -1),
                         scalar(entry, entry.GetDescriptor()->map_value(), -1));
    }
    // Map order is unspecified in protobuf, so sorting keeps the output stable. Keys compare as
    // text, which puts "10" before "2".
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    // Tags env=prod and app=web come out as "app=web,env=prod". Testing out for emptiness is
    // enough to place the commas, since each pair adds at least its "=".
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : ",") + k + "=" + v;
    return out;
  }
  if (f->is_repeated()) {
    std::string out;
    // The comma depends on the index, not on the text so far, so empty elements keep their place:
    // "a", "" and "b" give "a,,b".
    for (int i = 0; i < r->FieldSize(m, f); ++i) out += (i == 0 ? "" : ",") + scalar(m, f, i);
    return out;
  }
  return scalar(m, f, -1);
}

// SIZE joins the number and its unit without a space, as in "20GB", so the cell stays one word.
const std::vector<Column<Volume>>& VolumeColumns() {
  static const std::vector<Column<Volume>> kColumns = {
      {"NAME", "name", [](const Volume& m) { return m.name(); }},
      {"SIZE", "size", [](const Volume& m) { return fmt::format("{}GB", m.size_gb()); }},
      {"TYPE", "type", [](const Volume& m) { return m.type(); }},
      {"STATE", "state", [](const Volume& m) { return EnumText<ResourceState>(m.state()); }},
      {"ATTACHED", "attached", [](const Volume& m) { return m.attached_to(); }},
  };
  return kColumns;
}

// SOURCE joins the volume and instance names with nothing between them, so it reads as one name
// while only one of the two is set.
const std::vector<Column<Snapshot>>& SnapshotColumns() {
  static const std::vector<Column<Snapshot>> kColumns = {
      {"NAME", "name", [](const Snapshot& m) { return m.name(); }},
      {"SIZE", "size", [](const Snapshot& m) { return fmt::format("{}GB", m.size_gb()); }},
      {"STATUS", "status", [](const Snapshot& m) { return m.status(); }},
      {"ORIGIN", "origin", [](const Snapshot& m) { return m.origin(); }},
      {"SOURCE", "src", [](const Snapshot& m) { return m.source_volume() + m.source_instance(); }},
  };
  return kColumns;
}

// KEEP and DAYS print as plain numbers, zero included, and ENABLED as true or false.
const std::vector<Column<BackupPolicy>>& BackupPolicyColumns() {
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

// RULES is how many rules the firewall has, not their content; one without rules shows 0.
const std::vector<Column<Firewall>>& FirewallColumns() {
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

// TYPE goes through EnumText with ImageType, so a value the enum does not name still shows as its
// number. STATUS is the message's own text, passed on as it is.
const std::vector<Column<Image>>& ImageColumns() {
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
