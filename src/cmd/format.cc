/*
 * Chooses how a command's result is written, as text or as one JSON document. Callers of print
 * pass both a document builder and a text writer, and the chosen format runs just its own, so the
 * other costs nothing; an empty function prints nothing. Notes go to the error stream under JSON,
 * which keeps the output parseable.
 */
#include "cmd/format.h"

#include <fmt/format.h>

#include "base/error.h"
#include "text/quote.h"

namespace cmd {
namespace {

class TextOutput final : public Output {
 public:
  bool oneDocument() const override { return false; }
  std::ostream& notes(std::ostream& out, std::ostream&) const override { return out; }
  void print(std::ostream&, const std::function<std::string()>&,
             const std::function<void()>& text) const override {
    if (text) text();
  }
};

class JSONOutput final : public Output {
 public:
  bool oneDocument() const override { return true; }
  std::ostream& notes(std::ostream&, std::ostream& err) const override { return err; }
  void print(std::ostream& out, const std::function<std::string()>& document,
             const std::function<void()>&) const override {
    if (document) out << document();
  }
};

}  // namespace

const Output& outputNamed(const std::string& name) {
  // Static and const, so the returned references stay valid until the program ends and callers
  // share them.
  static const TextOutput text_output;
  static const JSONOutput json_output;
  if (name.empty() || name == "text") return text_output;
  if (name == "json") return json_output;
  throw orbelin::Error(
      fmt::format("invalid output format {}: use text or json", text::Quote(name)));
}

}  // namespace cmd
