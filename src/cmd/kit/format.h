// The output seam: how a command's answer reaches standard output, chosen from --output, else
// ORBELIN_OUTPUT, else text. A command hands over its answer's JSON text and its text printer
// and never asks which format is on; a further format (a filter over the document, say) is one
// more Output in format.cc, with no command changed.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cmd {

class Rows;
enum class Fields;

// A callback that takes an Arg, or none where it needs none: a lambda of either form converts.
template <typename Result, typename Arg>
class Callback {
 public:
  Callback() = default;
  Callback(std::nullptr_t) {}  // NOLINT: none, as a null function is none
  template <typename F>
  requires std::is_invocable_r_v<Result, F, Arg> Callback(F f)
      : fn_(std::move(f)) {}  // NOLINT: a lambda stands for it
  template <typename F>
  requires(std::is_invocable_r_v<Result, F> && !std::is_invocable_v<F, Arg>) Callback(F f)
      : fn_([f = std::move(f)](Arg) { return f(); }) {}  // NOLINT
  explicit operator bool() const { return static_cast<bool>(fn_); }
  Result operator()(Arg arg) const { return fn_(arg); }

 private:
  std::function<Result(Arg)> fn_;
};

// An answer's JSON document with its line feed, written with the fields the format asks for.
// Only a document that is no message's may take no argument: one written from a message
// passes the Fields on (jsonDocument and messageJSON ask for them).
using Document = Callback<std::string, Fields>;
// An answer's text printer, writing its rows as the format lays them out (a printer that
// writes no rows may take no argument).
using TextPrinter = Callback<void, const Rows&>;

class Output {
 public:
  virtual ~Output() = default;
  // Whether standard output carries one document for the whole command: waits print nothing
  // there, notes and prompts go to standard error, and a failure prints no document.
  virtual bool oneDocument() const = 0;
  // The name --output gives it ("json" for --jq).
  virtual std::string name() const = 0;
  // Where notes for a person go (a failed revoke, the sign-in address): standard output, or
  // standard error when standard output holds the document.
  virtual std::ostream& notes(std::ostream& out, std::ostream& err) const = 0;
  // Prints one answer: document gives its JSON text with the line feed, text writes its lines
  // with the rows the format hands it. Only the one the format needs is called. Either may be
  // empty: an answer only one form shows (the rows of a partial list have no document; a
  // disable prints no text).
  virtual void print(std::ostream& out, const Document& document,
                     const TextPrinter& text) const = 0;
};

// The formats --output takes, from the one table of them: the first is the default (text).
const std::vector<const Output*>& outputFormats();
// Their names for people: "text, json, tsv or wide".
std::string outputFormatList();
// The JSON document, which --jq filters.
const Output& jsonOutput();
// The same, indented, for a person at a terminal (App::format picks it there).
const Output& indentedJSONOutput();

// The format of that name; empty is the default. Throws "invalid output format "x": use text,
// json or tsv" for any other name.
const Output& outputNamed(const std::string& name);

// JSON output through a jq program (--jq): the document's results, one per line, as `jq -r`
// prints them. The program is compiled here, so a bad one fails before anything is called.
std::unique_ptr<Output> jqOutput(const std::string& program);

}  // namespace cmd
