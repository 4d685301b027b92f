#include "cmd/kit/format.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/kit/jq.h"
#include "cmd/kit/output.h"
#include "text/controls.h"
#include "text/quote.h"

namespace cmd {
namespace {

class TextOutput final : public Output {
 public:
  explicit TextOutput(std::string name) : name_(std::move(name)) {}
  bool oneDocument() const override { return false; }
  std::string name() const override { return name_; }
  std::ostream& notes(std::ostream& out, std::ostream&) const override { return out; }
  void print(std::ostream&, const Document&, const TextPrinter& text) const override {
    if (text) text(Rows::Text());
  }

 private:
  std::string name_;
};

class JSONOutput final : public Output {
 public:
  explicit JSONOutput(std::string name, bool indented = false)
      : name_(std::move(name)), indented_(indented) {}
  bool oneDocument() const override { return true; }
  std::string name() const override { return name_; }
  std::ostream& notes(std::ostream&, std::ostream& err) const override { return err; }
  void print(std::ostream& out, const Document& document, const TextPrinter&) const override {
    if (!document) return;
    const std::string doc = document(Fields::kSet);
    if (!indented_) {
      out << doc;
      return;
    }
    // For a person at a terminal: two spaces a level, the members in the answer's order.
    const auto parsed = nlohmann::ordered_json::parse(doc, nullptr, false);
    if (parsed.is_discarded()) {
      out << doc;
      return;
    }
    out << parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

 private:
  std::string name_;
  bool indented_;
};

class JqOutput final : public Output {
 public:
  explicit JqOutput(const std::string& program) : program_(program) {}
  bool oneDocument() const override { return true; }
  std::string name() const override { return jsonOutput().name(); }
  std::ostream& notes(std::ostream&, std::ostream& err) const override { return err; }
  void print(std::ostream& out, const Document& document, const TextPrinter&) const override {
    if (!document) return;
    try {
      out << program_.Run(document(Fields::kSet));
    } catch (const JqHalted& h) {
      // As jq ends: what came before, then the program's message and status.
      out << h.out;
      std::string message = text::EscapeControls(h.message);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      throw orbelin::ExitStatus(h.status, message);
    }
  }

 private:
  JqProgram program_;
};

// A value as one cell: text as it is, nothing for null, anything else as compact JSON; a
// backslash, tab, line feed or other control character escaped, so a cell is one field.
std::string cell(const nlohmann::ordered_json& v) {
  const std::string s = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// One record as one line: its fields' cells in order, tab-separated.
std::string row(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return cell(v) + "\n";
  std::string line;
  for (auto it = v.begin(); it != v.end(); ++it) line += (it == v.begin() ? "" : "\t") + cell(*it);
  return line + "\n";
}

// What the text shows, as tab-separated cells (cmd/output.h: Rows::Cells): a table's columns in
// the text's order without its header, one line per row. An answer with no text form (a
// document only) is one line of its fields in the contract's order, all of them.
class TSVOutput final : public Output {
 public:
  explicit TSVOutput(std::string name) : name_(std::move(name)) {}
  bool oneDocument() const override { return true; }
  std::string name() const override { return name_; }
  std::ostream& notes(std::ostream&, std::ostream& err) const override { return err; }
  void print(std::ostream& out, const Document& document, const TextPrinter& text) const override {
    if (text) {
      text(Rows::Cells());
      return;
    }
    if (!document) return;
    const auto doc = nlohmann::ordered_json::parse(document(Fields::kEvery));
    std::string lines;
    if (doc.is_array()) {
      for (const auto& item : doc) lines += row(item);
    } else {
      lines = row(doc);
    }
    out << lines;
  }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Output> jqOutput(const std::string& program) {
  return std::make_unique<JqOutput>(program);
}

namespace {

// The one table of output formats, in the order help, errors and completion list them.
struct Table {
  TextOutput text{"text"};
  JSONOutput json{"json"};
  TSVOutput tsv{"tsv"};
  TextOutput wide{"wide"};  // the text, with a table's wide columns where its kind has them
  std::vector<const Output*> all{&text, &json, &tsv, &wide};
  JSONOutput indented{"json", true};  // -o json when standard output is a terminal
};

const Table& Formats() {
  static const Table table;
  return table;
}

}  // namespace

const std::vector<const Output*>& outputFormats() { return Formats().all; }

const Output& jsonOutput() { return Formats().json; }

const Output& indentedJSONOutput() { return Formats().indented; }

std::string outputFormatList() {
  const auto& all = outputFormats();
  std::string list;
  for (size_t i = 0; i < all.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i]->name();
  }
  return list;
}

const Output& outputNamed(const std::string& name) {
  if (name.empty()) return *outputFormats().front();
  for (const Output* f : outputFormats()) {
    if (f->name() == name) return *f;
  }
  throw orbelin::Error(
      fmt::format("invalid output format {}: use {}", text::Quote(name), outputFormatList()));
}

}  // namespace cmd
