/*
 * Builds what commands print, either as rows of text or as JSON, working on protobuf messages
 * through reflection. Rows holds one flag, aligned text or tab-separated cells, and the line
 * builders, Table and the escaping all follow it. Values go into lines and tables as given, so a
 * message passes through Rows::escape, or a single text through Rows::cell, before rows are built
 * from it. JSON takes a separate path: jsonDocument chooses between an array and an object, and
 * messageJSON writes each message with either its set fields or every field.
 */
#include "cmd/kit/output.h"

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "cmd/kit/operation_life.h"
#include "orbelinsdk/strings.h"
#include "text/controls.h"
#include "text/json.h"
#include "text/strings.h"
#include "text/tabwriter.h"
#include "wire/columns.h"

namespace cmd {
namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return, whatever the
// locale. Taking an unsigned char keeps the bytes of multi-byte UTF-8 characters above the range,
// so they count as parts of words.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Breaks an instant down in the process's time zone. localtime_r fills the caller's own tm, where
// localtime would share one buffer between threads.
std::tm Local(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string joinTexts(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

std::string clip(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // The ellipsis takes the place of the last byte allowed: "abcdef" clipped to 4 gives "abc…". For
  // n of 0, n - 1 would wrap round to the largest size_t and keep the whole text, hence the
  // separate case.
  return s.substr(0, n == 0 ? 0 : n - 1) + "\xE2\x80\xA6";
}

std::string oneLine(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves an empty last word; without the test it would add a space at the
    // end.
    if (i > start) out += (out.empty() ? "" : " ") + s.substr(start, i - start);
  }
  return out;
}

std::string shortState(const std::string& state) { return wire::ShortState(state); }

std::string age(const std::optional<std::chrono::system_clock::time_point>& t,
                std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!t) return "-";
  // Whole seconds, halves away from zero.
  const double exact = duration<double>(now - *t).count();
  // Rounding comes before the choice of unit, so 59.5 seconds becomes 60 and shows as "1m". The
  // divisions below then drop the remainder: 119 seconds is still "1m", and 5400 seconds is "1h".
  const auto d = static_cast<int64_t>(std::round(exact));
  if (d < 60) return fmt::format("{}s", d);
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 48 * 3600) return fmt::format("{}h", d / 3600);
  // From 172800 seconds (48 hours) on, the date of the instant itself is shown. tm counts years
  // from 1900 and months from 0.
  const std::tm tm = Local(*t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string summaryLine(const std::string& summary) {
  std::string s = text::TrimSpace(summary);
  // Skips a leading "Why:" heading and the bullet mark after it: "Why:\n- Fix login\n- Add tests"
  // gives "Fix login". A summary of "Why:" alone has lost its line feed to the trimming, so it
  // doesn't match and is returned as it is.
  if (s.rfind("Why:\n", 0) == 0) {
    s = text::TrimSpace(s.substr(5));
    if (s.rfind("- ", 0) == 0) s = s.substr(2);
  }
  return s.substr(0, s.find('\n'));
}

std::vector<std::string> envKeys(const std::string& env) {
  std::vector<std::string> keys;
  size_t start = 0;
  // The bound includes env.size() so that a last line without a line feed is read; start then
  // moves past the size and ends the loop. An empty text is one empty line, which is skipped.
  while (start <= env.size()) {
    size_t end = env.find('\n', start);
    if (end == std::string::npos) end = env.size();
    std::string line = text::TrimSpace(env.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    // Only the first "=" splits the line, so a value may hold more of them: "export URL=a?b=c"
    // gives "URL". Lines without "=" or without a name are left out, and a name defined twice is
    // listed twice.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = text::TrimSpace(line.substr(0, eq));
    if (!name.empty()) keys.push_back(name);
  }
  return keys;
}

std::string localMinute(std::chrono::system_clock::time_point t) {
  const std::tm tm = Local(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

namespace {

// A value as one cell of -o tsv: backslashes doubled, then line feeds and tabs escaped.
std::string tsvCell(std::string_view v) {
  std::string doubled;
  // Doubling has to come first: done after the escaping, it would also double the backslashes that
  // the escapes bring in.
  for (char c : v) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text::EscapeLineBreaks(doubled);
}
}  // namespace

const Rows& Rows::Text() {
  // One instance for the whole process, built on first use. The reference stays valid after the
  // call, which lets reportOperation keep a pointer to the layout last used.
  static const Rows rows(false);
  return rows;
}

const Rows& Rows::Cells() {
  static const Rows rows(true);
  return rows;
}

std::string Rows::kvLine(const std::string& id,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields,
                         const std::string& suffix) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : fields) pairs.emplace_back(std::string(key), value);
  return kvLineOf(id, pairs, suffix);
}

std::string Rows::kvLineOf(const std::string& id,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& suffix) const {
  // The space added here and the one each field starts with make the two spaces after the id: "i-1
  // name=web". As cells, the keys are dropped and a field is known only by its position, so
  // callers must keep the order of fields stable.
  std::string line = cells_ ? id : id + " ";
  for (const auto& [key, value] : fields) {
    line += cells_ ? "\t" + value : fmt::format(" {}={}", key, value);
  }
  return line + (cells_ ? "" : suffix) + "\n";
}

std::string Rows::wordsLine(const std::string& id, std::initializer_list<std::string> words) const {
  const char* sep = cells_ ? "\t" : " ";
  std::string line = cells_ ? id : id + " ";
  for (const std::string& w : words) line += sep + w;
  return line + "\n";
}

// Keeps references to the stream and the layout, so both must outlive the table, whose destructor
// may still write.
Table::Table(std::ostream& out, const Rows& rows, std::string header) : out_(out), rows_(rows) {
  if (!rows_.cells()) text_ = std::move(header);
}
Table::~Table() {
  if (!flushed_) Flush();
}
Table& Table::operator<<(const std::string& rows) {
  // Rows only gather here; nothing reaches the stream before Flush, as alignment depends on the
  // widths of all rows.
  text_ += rows;
  return *this;
}
void Table::Flush() {
  // Set before writing, so that if the output throws, the destructor doesn't write the rows a
  // second time. Rows added after a Flush need another explicit Flush, as the destructor no longer
  // writes them.
  flushed_ = true;
  if (rows_.cells()) {
    out_ << text_;
  } else {
    text::TabWriter w(out_);
    w << text_;
    w.Flush();
  }
  text_.clear();
}

namespace {

// The fields escapeStrings visits in a message of one type: its text fields (but those that are
// many lines by nature: a system log's content, a private key) and its message fields (not
// maps). Found once per type, so that a record is not asked for every field it has.
struct EscapePlan {
  std::vector<const google::protobuf::FieldDescriptor*> texts;
  std::vector<const google::protobuf::FieldDescriptor*> messages;
};

const EscapePlan& planOf(const google::protobuf::Descriptor* type) {
  using google::protobuf::FieldDescriptor;
  static std::mutex mutex;
  static std::unordered_map<const google::protobuf::Descriptor*, EscapePlan> plans;
  // Guards the lookup as well as the filling. A plan is complete before the lock is released and
  // isn't changed afterwards, so callers read the returned reference without the lock.
  const std::lock_guard lock(mutex);
  auto [it, added] = plans.try_emplace(type);
  if (added) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      // A map field is also of message type, as a repeated entry, and has to be ruled out by name;
      // map keys and values are left to Rows::cell.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_map()) {
        it->second.messages.push_back(f);
      } else if (f->type() == FieldDescriptor::TYPE_STRING && f->name() != "content" &&
                 f->name() != "private_key") {
        it->second.texts.push_back(f);
      }
    }
  }
  return it->second;  // a node's address stays as others are added
}

// Escapes the text fields of m in place: a field is read by reference and set again only when
// it holds something to escape, which most never do, so a list of thousands of records is
// walked without a copy of each of its texts.
void escapeStrings(google::protobuf::Message& m, const Rows& rows) {
  const EscapePlan& plan = planOf(m.GetDescriptor());
  const auto* refl = m.GetReflection();
  // What Rows::cell changes: the line breaks, and as cells backslashes too.
  static const std::string cell_specials = std::string(text::kLineBreaks) + "\\";
  // This set must name whatever Rows::cell changes, since a text holding none of these characters
  // is skipped unescaped.
  const std::string_view special = rows.cells() ? cell_specials : text::kLineBreaks;
  std::string scratch;
  for (const auto* f : plan.texts) {
    const int n = f->is_repeated() ? refl->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      const std::string& v = f->is_repeated() ? refl->GetRepeatedStringReference(m, f, i, &scratch)
                                              : refl->GetStringReference(m, f, &scratch);
      if (v.find_first_of(special) == std::string::npos) continue;
      // The escaped text is built apart because v may refer to the field's own storage, which the
      // set below overwrites.
      std::string escaped = rows.cell(v);
      if (f->is_repeated()) {
        refl->SetRepeatedString(&m, f, i, std::move(escaped));
      } else {
        refl->SetString(&m, f, std::move(escaped));
      }
    }
  }
  for (const auto* f : plan.messages) {
    if (f->is_repeated()) {
      for (int i = 0, n = refl->FieldSize(m, f); i < n; ++i) {
        escapeStrings(*refl->MutableRepeatedMessage(&m, f, i), rows);
      }
    } else if (refl->HasField(m, f)) {
      // Only for a field that is present: MutableMessage would create an unset message and so make
      // it appear set.
      escapeStrings(*refl->MutableMessage(&m, f), rows);
    }
  }
}

}  // namespace

// Changes the message itself, so pass a copy where the original is still needed, as reportLine
// does. As cells, escape a message once only: a second pass would double its backslashes again.
void Rows::escape(google::protobuf::Message& m) const { escapeStrings(m, *this); }

std::string Rows::cell(std::string_view v) const {
  return cells_ ? tsvCell(v) : text::EscapeLineBreaks(v);
}

std::string readUserData(const std::string& value) {
  // Any value that starts with "@" is taken as a path, so inline text can't begin with that
  // character.
  if (value.empty() || value[0] != '@') return value;
  // Cloud-init accepts far less; the bound only keeps a device or a huge file out of memory.
  constexpr size_t kLimit = 16 << 20;
  const std::string path = value.substr(1);
  return orbelin::ReadFile(path, kLimit, fmt::format("{} is larger than 16 MiB", path));
}

std::string confirmationJSON(const std::string& line) {
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Splits at the first space only, so "deleted my disk" gives {"deleted":"my disk"}. A line of
  // one word becomes the key with an empty value.
  const size_t space = text.find(' ');
  const std::string key = text.substr(0, space);
  const std::string value = space == std::string::npos ? "" : text.substr(space + 1);
  return "{" + text::JSONString(key) + ":" + text::JSONString(value) + "}\n";
}

}  // namespace cmd

namespace cmd {

namespace {

// Declared ahead because fieldValue and everyField call each other to go down into nested
// messages.
nlohmann::ordered_json fieldValue(const google::protobuf::Message& m,
                                  const google::protobuf::FieldDescriptor* f, int index);

nlohmann::ordered_json everyField(const google::protobuf::Message& m) {
  // Tested before the walk, which would otherwise write the time as an object of its seconds and
  // nanos.
  if (m.GetDescriptor()->full_name() == "google.protobuf.Timestamp") {
    return google::protobuf::util::TimeUtil::ToString(
        static_cast<const google::protobuf::Timestamp&>(m));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    // Maps come before the repeated case, because reflection reports a map as a repeated field of
    // entries, with the key as field 0 and the value as field 1.
    if (f->is_map()) {
      nlohmann::ordered_json map = nlohmann::ordered_json::object();
      for (int j = 0; j < refl->FieldSize(m, f); ++j) {
        const auto& entry = refl->GetRepeatedMessage(m, f, j);
        const auto key = fieldValue(entry, entry.GetDescriptor()->field(0), -1);
        // JSON object keys must be strings, so a number or bool key is written as its JSON text: 7
        // becomes "7".
        map[key.is_string() ? key.get<std::string>() : key.dump()] =
            fieldValue(entry, entry.GetDescriptor()->field(1), -1);
      }
      out[f->json_name()] = std::move(map);
    } else if (f->is_repeated()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (int j = 0; j < refl->FieldSize(m, f); ++j) list.push_back(fieldValue(m, f, j));
      out[f->json_name()] = std::move(list);
    } else if (f->message_type() != nullptr && !refl->HasField(m, f)) {
      // Besides marking the field as unset, this ends the recursion: reading an unset message
      // gives its default instance, and a type that contains itself would be followed without end.
      // Unset scalars go on to fieldValue, which gives their default, such as 0 or "".
      out[f->json_name()] = nullptr;
    } else {
      out[f->json_name()] = fieldValue(m, f, -1);
    }
  }
  return out;
}

// One value of field f of m: the index-th of a repeated field, the single one for -1.
nlohmann::ordered_json fieldValue(const google::protobuf::Message& m,
                                  const google::protobuf::FieldDescriptor* f, int index) {
  using F = google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  // Reflection has separate getters for single and repeated fields and treats the wrong one as a
  // fatal error, so the index passed must match the kind of field.
  const bool one = index < 0;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32:
      return one ? refl->GetInt32(m, f) : refl->GetRepeatedInt32(m, f, index);
    case F::CPPTYPE_INT64:
      // Written as a JSON number, while protobuf's own mapping, used for Fields::kSet, writes
      // 64-bit integers as strings.
      return one ? refl->GetInt64(m, f) : refl->GetRepeatedInt64(m, f, index);
    case F::CPPTYPE_UINT32:
      return one ? refl->GetUInt32(m, f) : refl->GetRepeatedUInt32(m, f, index);
    case F::CPPTYPE_UINT64:
      return one ? refl->GetUInt64(m, f) : refl->GetRepeatedUInt64(m, f, index);
    case F::CPPTYPE_DOUBLE:
      return one ? refl->GetDouble(m, f) : refl->GetRepeatedDouble(m, f, index);
    case F::CPPTYPE_FLOAT:
      return one ? refl->GetFloat(m, f) : refl->GetRepeatedFloat(m, f, index);
    case F::CPPTYPE_BOOL:
      return one ? refl->GetBool(m, f) : refl->GetRepeatedBool(m, f, index);
    case F::CPPTYPE_ENUM: {
      const auto* v = one ? refl->GetEnum(m, f) : refl->GetRepeatedEnum(m, f, index);
      return v->name();
    }
    case F::CPPTYPE_STRING:
      return one ? refl->GetString(m, f) : refl->GetRepeatedString(m, f, index);
    case F::CPPTYPE_MESSAGE:
      return everyField(one ? refl->GetMessage(m, f) : refl->GetRepeatedMessage(m, f, index));
  }
  return nullptr;
}

}  // namespace

std::string messageJSON(const google::protobuf::Message& m, Fields fields) {
  if (fields == Fields::kEvery) return everyField(m).dump();
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(m, &out, {});
  if (!status.ok())
    throw orbelin::Error("write the answer as JSON: " + std::string(status.message()));
  return out;
}

std::string jsonDocument(const google::protobuf::Message& answer, Fields fields) {
  const auto to_json = [fields](const google::protobuf::Message& m) {
    return messageJSON(m, fields);
  };
  const auto* desc = answer.GetDescriptor();
  const google::protobuf::FieldDescriptor* items = nullptr;
  // The shape follows from the message type, not its content, so a list answer with no items
  // prints "[]" rather than an object.
  int others = 0;
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (f->is_repeated() && f->message_type() != nullptr && !f->is_map()) {
      // A second repeated message field counts as an extra, so an answer with two lists stays an
      // object. Besides the one list, only a field named "meta" is allowed, and the array leaves
      // it out.
      if (items != nullptr) ++others;
      items = f;
    } else if (f->name() != "meta") {
      ++others;
    }
  }
  if (items == nullptr || others > 0) return to_json(answer) + "\n";
  const auto* refl = answer.GetReflection();
  std::string out = "[";
  for (int i = 0; i < refl->FieldSize(answer, items); ++i) {
    out += (i > 0 ? "," : "") + to_json(refl->GetRepeatedMessage(answer, items, i));
  }
  return out + "]\n";
}

}  // namespace cmd
