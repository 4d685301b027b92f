// Output helpers shared by every command group: enumeration names, operation reports, the wait
// flag's help texts and short table cells. Pure functions.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbelin/v1/common.pb.h"
#include "wire/columns.h"

namespace google::protobuf {
class Timestamp;
}

namespace cmd {

// Help texts of the --wait flags.
inline constexpr const char* kWaitHelp = "wait for the operation to complete";
inline constexpr const char* kWaitForCompletion = "wait for completion";

// The value name of an enumeration, or its decimal digits when the contract names no such value.
template <typename E>
std::string EnumName(int value) {
  return wire::EnumText<E>(value);
}

// How a text printer lays out its rows: the output format chooses and hands it to the printer
// (gh's table printer works the same way). As text, tables are aligned under their header and
// records are "id  k=v k=v" or "id  w w" lines; as cells (-o tsv, which prints what the text
// shows), tables lose their header and alignment, those lines become "id<TAB>v<TAB>v", and
// values escape backslashes too, so every cell is one field and empty cells keep their place.
class Rows {
 public:
  static const Rows& Text();
  static const Rows& Cells();
  bool cells() const { return cells_; }

  // "<id>  name=web type=c1.small<suffix>\n" as text; "<id>\tweb\tc1.small\n" as cells (the
  // suffix, a remark for people, is left out there).
  std::string kvLine(const std::string& id,
                     std::initializer_list<std::pair<std::string_view, std::string>> fields,
                     const std::string& suffix = "") const;
  // The same with the fields as a list.
  std::string kvLineOf(const std::string& id,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& suffix) const;
  // The same with a record's columns (wire/columns.h) as its fields.
  template <typename M>
  std::string kvLine(const std::string& id, const std::vector<wire::Column<M>>& columns, const M& m,
                     const std::string& suffix = "") const {
    return kvLineOf(id, wire::LineFields(columns, m), suffix);
  }
  // "<id>  <w1> <w2>\n" as text; "<id>\t<w1>\t<w2>\n" as cells.
  std::string wordsLine(const std::string& id, std::initializer_list<std::string> words) const;
  // One text as escape() leaves a field: for what it skips (map keys and values).
  std::string cell(std::string_view text) const;
  // An answer as text shows: every text field of it (nested ones included) with line feeds and
  // tabs escaped (as cells, backslashes too), so a name cannot forge a row or a column. Fields
  // that are many lines by nature (a system log's content, a private key) stay as they are.
  // JSON output is never passed here.
  void escape(google::protobuf::Message& answer) const;

 private:
  explicit Rows(bool cells) : cells_(cells) {}
  bool cells_;
};

// A table's header for columns: "ID\t<header>...\n"; and a record's row under it.
template <typename M>
std::string tableHeader(const std::vector<wire::Column<M>>& columns) {
  std::string out = "ID";
  for (const auto& c : columns) out += std::string("\t") + c.header;
  return out + "\n";
}
template <typename M>
std::string tableRow(const std::string& id, const std::vector<wire::Column<M>>& columns,
                     const M& m) {
  std::string out = id;
  for (const auto& c : columns) out += "\t" + c.cell(m);
  return out + "\n";
}

// A table: as text, aligned columns (text::TabWriter) under the header; as cells, the rows
// alone, cells as given. Rows are "a\tb\n" lines, written with <<; Flush() ends the table.
class Table {
 public:
  Table(std::ostream& out, const Rows& rows, std::string header = "");
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Table& operator<<(const std::string& rows);
  void Flush();

 private:
  std::ostream& out_;
  const Rows& rows_;
  std::string text_;
  bool flushed_ = false;
};

// Which fields a JSON document writes of a message: those set (protobuf's canonical JSON
// mapping), or every field, set or not, in the contract's order (an unset message as null, a
// time as RFC 3339), so that the columns of -o tsv stay in place whatever a record leaves unset.
enum class Fields { kSet, kEvery };

// An answer as one JSON document and a line feed. A list answer (one repeated message field,
// besides paging) becomes the array of its items.
std::string jsonDocument(const google::protobuf::Message& answer, Fields fields);
// One message as JSON, compact, without a line feed.
std::string messageJSON(const google::protobuf::Message& m, Fields fields);
// A confirmation line "deleted i-1\n" as {"deleted":"i-1"} and a line feed.
std::string confirmationJSON(const std::string& line);

// An instant as RFC 3339 in UTC to whole seconds ("2025-03-01T02:00:00Z"); an absent one is the
// start of the Unix epoch.
inline std::string timestampText(const google::protobuf::Timestamp& t) {
  return wire::TimestampText(t);
}

// The value of a user-data flag: inline text, or the content of the file named after "@".
std::string readUserData(const std::string& value);

std::string dash(const std::string& s);
// parts with sep between them.
std::string joinTexts(const std::vector<std::string>& parts, const std::string& sep);
std::string yesNo(bool b);
std::string firstNonEmpty(const std::vector<std::string>& texts);
// s when it has at most n bytes, else its first n-1 bytes and "…".
std::string clip(const std::string& s, size_t n);
// The words of s joined by single spaces.
std::string oneLine(const std::string& s);
// "RESOURCE_STATE_RUNNING" -> "running".
std::string shortState(const std::string& state);
// "-", "<n>s", "<n>m", "<n>h", or the local date for 48 hours and more.
std::string age(const std::optional<std::chrono::system_clock::time_point>& t,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The first meaningful line of a deployment summary.
std::string summaryLine(const std::string& summary);
// The variable names an environment file defines, in order.
std::vector<std::string> envKeys(const std::string& env);
// Local date and time to the minute: "2024-03-05 14:07".
std::string localMinute(std::chrono::system_clock::time_point t);

}  // namespace cmd
