/*
 * Implements the typed values behind command-line flags, the calls that define them, and the flag
 * table shown in help. A definer builds a TypedValue subclass, notes where its storage is and
 * hands the value to Var, which wraps it in a Flag and records the default as text. Set later
 * parses into that storage, so callers read results through the pointer they got at definition,
 * and Reset restores the default through the same pointer. FlagUsages works from the recorded
 * default and the name Type returns, so those strings must agree with the checks in UnquoteUsage
 * and DefaultIsZero.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "text/quote.h"

namespace cli {
namespace {

// Holds the default beside a target that is either own_ or a variable of the caller. As target_
// may point into the object itself, a copy would write to the original's storage, so keep the
// object at one address, as the unique_ptr in Flag does.
template <typename T>
class TypedValue : public Value {
 public:
  explicit TypedValue(T def, T* target = nullptr)
      : def_(def), own_(std::move(def)), target_(target) {
    if (target_ == nullptr) target_ = &own_;
  }
  T* Target() { return target_; }
  // Writes through target_, so a variable bound with StringVar goes back to its default too.
  void Reset() override { *target_ = def_; }

 protected:
  // Must stay declared before own_: members are initialized in declaration order, and own_ moves
  // from the parameter that def_ copies.
  const T def_;
  T own_;
  T* target_;
};

class StringValue : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  void Set(std::string_view s) override { *target_ = std::string(s); }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }
  bool AnyText() const override { return true; }
  std::vector<std::string*> Texts() override { return {target_}; }
};

class ChoiceValue : public TypedValue<std::string> {
 public:
  ChoiceValue(const std::string& def, std::vector<std::string> choices)
      : TypedValue(def), choices_(std::move(choices)) {}
  void Set(std::string_view s) override {
    // The match is exact, case included. Refused text throws before the assignment, so the target
    // keeps its earlier value.
    if (std::find(choices_.begin(), choices_.end(), s) == choices_.end()) {
      std::string list;
      for (size_t i = 0; i < choices_.size(); ++i) {
        // For choices a, b and c the separators are "", ", " and " or ", which gives "must be a, b
        // or c".
        list += (i == 0 ? "" : i + 1 == choices_.size() ? " or " : ", ") + choices_[i];
      }
      throw orbelin::Error("must be " + list);
    }
    *target_ = std::string(s);
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }

 private:
  std::vector<std::string> choices_;
};

// T and Bits have to be chosen together: Bits is the width handed to ParseInt, and the result is
// then cast to T without a further check here.
template <typename T, int Bits>
class IntValue : public TypedValue<T> {
 public:
  using TypedValue<T>::TypedValue;
  void Set(std::string_view s) override {
    *this->target_ = static_cast<T>(text::ParseInt(s, Bits));
  }
  std::string String() const override { return std::to_string(*this->target_); }
  std::string Type() const override { return Bits == 32 ? "int32" : "int64"; }
};

class FloatValue : public TypedValue<double> {
 public:
  using TypedValue::TypedValue;
  void Set(std::string_view s) override { *target_ = text::ParseFloat(s); }
  std::string String() const override { return text::FormatFloat(*target_); }
  std::string Type() const override { return "float64"; }
};

class BoolValue : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  void Set(std::string_view s) override { *target_ = text::ParseBool(s); }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
};

class DurationValue : public TypedValue<text::Duration> {
 public:
  using TypedValue::TypedValue;
  void Set(std::string_view s) override { *target_ = text::ParseDuration(s); }
  std::string String() const override { return text::FormatDuration(*target_); }
  std::string Type() const override { return "duration"; }
};

// Repeatable text: the first use replaces the default, later uses append.
class StringArrayValue : public TypedValue<std::vector<std::string>> {
 public:
  using TypedValue::TypedValue;
  void Set(std::string_view s) override { Append({std::string(s)}); }
  // Values are joined without quoting, so one value "a,b" and two values "a" and "b" both show as
  // [a,b]. An empty list gives "[]", the text DefaultIsZero looks for.
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < target_->size(); ++i) {
      if (i > 0) out += ",";
      out += (*target_)[i];
    }
    return out + "]";
  }
  std::string Type() const override { return "stringArray"; }
  // The pointers refer to elements of the target vector, so a later Set or Reset may invalidate
  // them; fetch them again after either.
  std::vector<std::string*> Texts() override {
    std::vector<std::string*> out;
    for (std::string& v : *target_) out.push_back(&v);
    return out;
  }
  void Reset() override {
    TypedValue::Reset();
    // Without this, the first use after a reset would append to the restored default instead of
    // replacing it.
    changed_ = false;
  }

 protected:
  // One use of the flag: its values replace the default the first time, then append.
  void Append(std::vector<std::string> values) {
    // With default [x], uses a and b give [a] and then [a,b]. The clearing happens even when
    // values is empty, so a first use with empty text on a list flag leaves an empty list.
    if (!changed_) target_->clear();
    changed_ = true;
    for (auto& v : values) target_->push_back(std::move(v));
  }

 private:
  bool changed_ = false;
};

// A list flag: each use is comma-separated values (CSV: a value in double quotes may hold a
// comma, "" is a quote), collected over uses in order; the first use replaces the default.
class StringSliceValue : public StringArrayValue {
 public:
  using StringArrayValue::StringArrayValue;
  void Set(std::string_view s) override { Append(SplitCSV(s)); }
  std::string Type() const override { return "strings"; }

 private:
  // Reads one field per turn of the outer loop, then its comma. The text a,"x,""y" gives two
  // values: a and x,"y.
  static std::vector<std::string> SplitCSV(std::string_view s) {
    std::vector<std::string> out;
    // The loop would turn empty text into one empty value; returning here gives no values.
    if (s.empty()) return out;
    size_t i = 0;
    for (;;) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        const size_t start = i;
        ++i;
        for (;;) {
          // The text ended inside the quotes. The column is that of the opening quote, counted
          // from 1: for a,"b it is 3.
          if (i >= s.size()) {
            throw orbelin::Error(fmt::format(
                "parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                start + 1));
          }
          if (s[i] == '"') {
            // A doubled quote has to be tested before a closing one, or the field would end at the
            // first of the pair.
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field += s[i++];
        }
        // After the closing quote a field may only end. Since i is already one past that quote, it
        // equals the quote's column counted from 1: for "a"b it is 3.
        if (i < s.size() && s[i] != ',') {
          throw orbelin::Error(fmt::format(
              "parse error on line 1, column {}: extraneous or missing \" in quoted-field", i));
        }
      } else {
        while (i < s.size() && s[i] != ',') {
          if (s[i] == '"') {
            throw orbelin::Error(fmt::format(
                "parse error on line 1, column {}: bare \" in non-quoted-field", i + 1));
          }
          field += s[i++];
        }
      }
      out.push_back(std::move(field));
      // Checking for the end before skipping the comma means a trailing comma yields one more
      // empty value: "a," gives a and "".
      if (i >= s.size()) break;
      ++i;  // the comma
    }
    return out;
  }
};

}  // namespace

std::string Flag::DisplayName() const {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
}

Flag* FlagSet::Var(const std::string& name, const std::string& usage,
                   std::unique_ptr<Value> value) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  // Taken before any parsing, so help keeps showing the default after Set has changed the value.
  flag->default_text = value->String();
  if (value->Type() == "bool") flag->no_value = "true";
  flag->value = std::move(value);
  // The vector owns each Flag through a pointer, so the Flag* returned below survives later growth
  // of flags_. Names are not checked for duplicates; Lookup would find the first.
  flags_.push_back(std::move(flag));
  return flags_.back().get();
}

// The return type is deduced from the body, so this definition has to come before the definers
// that call it.
template <typename V, typename... A>
auto* FlagSet::Define(const std::string& name, const std::string& usage, A&&... args) {
  auto v = std::make_unique<V>(std::forward<A>(args)...);
  // Read before v is moved away. The value stays at the same heap address when its ownership
  // passes to the Flag, so the pointer remains good.
  auto* target = v->Target();
  Var(name, usage, std::move(v));
  return target;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  return Define<StringValue>(name, usage, def);
}

// The text in *target at this moment becomes the default. The set keeps the bare pointer, so the
// variable must outlive any Set or Reset of the flag.
void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& usage) {
  Var(name, usage, std::make_unique<StringValue>(*target, target));
}

int32_t* FlagSet::Int32(const std::string& name, int32_t def, const std::string& usage) {
  return Define<IntValue<int32_t, 32>>(name, usage, def);
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  return Define<IntValue<int64_t, 64>>(name, usage, def);
}

double* FlagSet::Float64(const std::string& name, double def, const std::string& usage) {
  return Define<FloatValue>(name, usage, def);
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return Define<BoolValue>(name, usage, def);
}

std::vector<std::string>* FlagSet::StringArray(const std::string& name,
                                               const std::vector<std::string>& def,
                                               const std::string& usage) {
  return Define<StringArrayValue>(name, usage, def);
}

std::vector<std::string>* FlagSet::StringSlice(const std::string& name,
                                               const std::vector<std::string>& def,
                                               const std::string& usage) {
  return Define<StringSliceValue>(name, usage, def);
}

text::Duration* FlagSet::Duration(const std::string& name, text::Duration def,
                                  const std::string& usage) {
  return Define<DurationValue>(name, usage, def);
}

// def is not compared with choices, so it can be a text that Set would refuse, such as an empty
// one.
std::string* FlagSet::Choice(const std::string& name, const std::string& def,
                             std::vector<std::string> choices, const std::string& usage) {
  return Define<ChoiceValue>(name, usage, def, std::move(choices));
}

// Compares the full name exactly, without leading dashes or abbreviations, and returns null when
// no flag matches.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

namespace {

// The value name shown after the flag: a back-quoted word of the usage (which loses its quotes),
// or a short form of the type; bools show none.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  const size_t i = usage.find('`');
  if (i != std::string::npos) {
    // "write to `file` now" gives the name file and the usage "write to file now". With a single
    // back quote there is no pair, and the usage stays as written.
    const size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      std::string unquoted = usage.substr(0, i) + name + usage.substr(j + 1);
      // A quoted phrase that is not the value's name keeps its words without the quotes.
      if (!flag.value_name.empty()) name = flag.value_name;
      return {name, unquoted};
    }
  }
  if (!flag.value_name.empty()) return {flag.value_name, usage};
  std::string name = flag.value->Type();
  if (name == "bool") name = "";
  if (name == "float64") name = "float";
  if (name == "int64") name = "int";
  return {name, usage};
}

// Decides from the text recorded at definition, not the current value. A type not named here, such
// as int32 or one supplied through Var, counts as zero when its text is "0".
bool DefaultIsZero(const Flag& flag) {
  const std::string type = flag.value->Type();
  const std::string& d = flag.default_text;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "string") return d.empty();
  if (type == "stringArray" || type == "strings") return d == "[]";
  return d == "0";
}

}  // namespace

// Takes the vector by value, so sorting leaves the caller's order alone. With no visible flag the
// result is empty, which UsageString uses to drop the heading.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* flag : flags) {
    // Skipped before maxlen is updated, so a hidden flag cannot widen the column.
    if (flag->hidden) continue;
    // Both prefixes are eight characters wide with a one-character shorthand, so the long names
    // line up.
    std::string line = flag->shorthand.empty() ? "      --" + flag->name
                                               : "  -" + flag->shorthand + ", --" + flag->name;
    auto [varname, usage] = UnquoteUsage(*flag);
    if (!varname.empty()) line += " " + varname;
    if (!flag->no_value.empty() && flag->no_value != "true") line += "[=" + flag->no_value + "]";
    maxlen = std::max(maxlen, line.size());
    if (!DefaultIsZero(*flag)) {
      // The test is on the type name, so a Choice default is quoted like that of a plain string.
      usage += flag->value->Type() == "string"
                   ? " (default " + text::Quote(flag->default_text) + ")"
                   : " (default " + flag->default_text + ")";
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    // Continuation lines of a multi-line usage start under its first line.
    std::string body;
    for (char c : usage) {
      body += c;
      if (c == '\n') body.append(maxlen + 3, ' ');
    }
    // Pads to maxlen + 3, the same column the continuation lines use. With "  -h, --help" (12) and
    // "      --name string" (19), help gets 10 spaces and both usages start after 22 characters.
    out += left + std::string(maxlen - left.size() + 3, ' ') + body + "\n";
  }
  return out;
}

}  // namespace cli
