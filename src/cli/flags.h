// Flags and flag sets with the grammar and messages of the Go ecosystem's POSIX flag library:
// --name value, --name=value, -x value, -xvalue, bool flags without a value, -- ends flags.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/strconv.h"

namespace cli {

// A flag's typed value. Set throws orbelin::Error with the parser's reason on bad text.
class Value {
 public:
  virtual ~Value() = default;
  virtual void Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Type name as shown in help: string, int32, int, float, bool, stringArray, duration.
  virtual std::string Type() const = 0;
  // Back to the value the flag was defined with, as before any Set (a tree parsed again).
  virtual void Reset() = 0;
  // Whether every text is a valid value (a plain string flag, not a choice or a number).
  virtual bool AnyText() const { return false; }
  // The texts the flag holds, to be read or replaced in place (a name given where an id is
  // wanted, resolved after parsing): one for a text flag, each value of a repeatable one, none
  // for other kinds.
  virtual std::vector<std::string*> Texts() { return {}; }
};

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::unique_ptr<Value> value;
  std::string default_text;  // value->String() at definition, for help
  std::string no_value;      // what a bare --name means ("true" for bools); empty: needs a value
  bool changed = false;
  bool required = false;
  bool hidden = false;
  // The value's name in help ("--app id"); empty: a back-quoted word of usage, or the type.
  std::string value_name;
  // Candidates for the flag's value when completing ("value" or "value\tdescription");
  // empty: file names. May throw; completion then offers nothing.
  std::function<std::vector<std::string>(const std::string& current)> complete;

  // "--name" or "-x, --name", as flag errors name it.
  std::string DisplayName() const;
};

// An ordered set of flags owned by one command. Pointers returned by the definers stay valid for
// the set's life; the parser writes through them.
class FlagSet {
 public:
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int32_t* Int32(const std::string& name, int32_t def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);
  double* Float64(const std::string& name, double def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::vector<std::string>* StringArray(const std::string& name,
                                        const std::vector<std::string>& def,
                                        const std::string& usage);
  // A list flag: "a,b" gives two values, and values from repeated uses are collected.
  std::vector<std::string>* StringSlice(const std::string& name,
                                        const std::vector<std::string>& def,
                                        const std::string& usage);
  text::Duration* Duration(const std::string& name, text::Duration def, const std::string& usage);
  // A string flag that takes one of choices and nothing else; the parser refuses other text
  // with "must be a or b". Shown in help as a string.
  std::string* Choice(const std::string& name, const std::string& def,
                      std::vector<std::string> choices, const std::string& usage);
  // Binds an existing variable; *target holds the default.
  void StringVar(std::string* target, const std::string& name, const std::string& usage);
  // A flag with a value of the caller's kind.
  Flag* Var(const std::string& name, const std::string& usage, std::unique_ptr<Value> value);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  // Adds a flag whose value is a V made from args; returns where the parser writes it.
  template <typename V, typename... A>
  auto* Define(const std::string& name, const std::string& usage, A&&... args);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Formats flag lines for help as the Go flag library does: sorted by name, value names from
// back-quoted words or the type, defaults that are not the zero value, one aligned column.
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace cli
