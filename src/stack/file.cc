/*
 * Turns the YAML text of a stack file into a checked File, or throws an orbelin::Error that names
 * the path, line and column where a reading went wrong. ReadFile loads the text and hands it to
 * ParseFile, which first settles the variables through ReadVars and gives them to the Reader,
 * since the other sections may hold ${vars.NAME}. The sections are then read entry by entry into
 * structs, counted entries are expanded into copies, and only after that are names, references and
 * attachments checked, because those checks need the final names. OutputRefs, GlobMatch and
 * IndexIn stand apart from that path and work on plain strings.
 */
#include "stack/file.h"

#include <errno.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/file.h"
#include "text/controls.h"
#include "text/quote.h"
#include "wire/defaults.h"

namespace stack {
namespace {

// Files a stack names (public keys, user data) are small; a device or a huge file is refused.
constexpr size_t kFileLimit = 1 << 20;

// The path with every link followed and every "." and ".." gone; "open <path>: <reason>" when
// it does not exist.
std::string Resolve(const std::string& path) {
  // realpath writes up to PATH_MAX bytes into a buffer the caller gives it, so a smaller one could
  // be overrun.
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) throw orbelin::SystemError("open", path, errno);
  return buf;
}

// A name from the file inside a message: one line, no controls.
std::string Shown(const std::string& s) { return text::EscapeControls(text::EscapeLineBreaks(s)); }

// Whether text holds a private key in any of the usual armours (PEM, OpenSSH, PuTTY).
bool HoldsPrivateKey(const std::string& text) {
  // PEM and OpenSSH headers differ in their middle ("BEGIN RSA PRIVATE KEY-----", "BEGIN OPENSSH
  // PRIVATE KEY-----") but share this ending, so one search covers them. PuTTY files have a header
  // of their own.
  return text.find("PRIVATE KEY-----") != std::string::npos ||
         text.find("PuTTY-User-Key-File") != std::string::npos;
}

// A declared variable: its type and, once a source set it, its value.
struct Value {
  // Checked against kVarTypes before any value is assigned; it decides which of scalar and list
  // holds the value.
  std::string type;               // string, int, bool or list
  std::string scalar;             // a string, int or bool as text
  std::vector<std::string> list;  // a list's items
  // Tells a variable without a value from one set to empty text or an empty list; ReadVars refuses
  // the stack while any is still false.
  bool set = false;
  Where declared;
};
using Vars = std::map<std::string, Value>;
constexpr const char* kVarTypes[] = {"string", "int", "bool", "list"};
// A counted resource makes at most this many: the file is outside input.
constexpr int64_t kMaxCount = 1000;

// Reads single YAML nodes into C++ values and puts the place of the node into each refusal. The
// methods are const and fill only what the caller passes in, so one Reader serves the whole
// document.
class Reader {
 public:
  Reader(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  // Keeps the pointer, not a copy: the map must outlive the reads that follow. Until this is
  // called Var refuses every name, which is why ReadVars takes its values literally.
  void SetVars(const Vars* vars) { vars_ = vars; }

  // yaml-cpp counts lines and columns from 0, while messages and Where count from 1.
  [[noreturn]] void Fail(const YAML::Mark& m, const std::string& what) const {
    throw orbelin::Error(fmt::format("{}:{}:{}: {}", path_, m.line + 1, m.column + 1, what));
  }
  [[noreturn]] void Fail(const Where& w, const std::string& what) const {
    throw orbelin::Error(fmt::format("{}:{}:{}: {}", path_, w.line, w.column, what));
  }
  static Where At(const YAML::Node& n) { return {n.Mark().line + 1, n.Mark().column + 1}; }

  // The fields of a mapping, each read by its own reader; an unknown key, a repeated one or a
  // missing required one is refused where it stands.
  using Field = std::function<void(const YAML::Node&)>;
  // Keys beginning with "x-" are ignored at every level (a place for anchors, as compose files
  // have), and "<<" merges a mapping or a list of mappings (YAML 1.1's merge key): their keys
  // count where the mapping gives none of its own, the first mapping of a list first.
  void Map(const YAML::Node& n, const std::string& what, const std::map<std::string, Field>& fields,
           const std::set<std::string>& required = {}) const {
    if (!n.IsMap()) Fail(n.Mark(), what + " must be a mapping of keys to values");
    std::set<std::string> seen;
    std::vector<YAML::Node> merged;
    // Handles one key, whether it is the mapping's own or a merged one. The mapping's own keys go
    // through first, so seen already holds them when merged ones arrive. With "x-base: &b {type:
    // a, region: r}" and an instance holding "<<: *b" and "type: c", type c is read, the merged
    // type is skipped, and region r comes from the merge.
    const auto one = [&](const YAML::Node& key, const YAML::Node& value, bool from_merge) {
      const std::string name = key.Scalar();
      // Stands before the lookup, since such a key is in no field table and would be refused as
      // unknown.
      if (key.IsScalar() && name.rfind("x-", 0) == 0) return;
      const auto it = fields.find(name);
      if (!key.IsScalar() || it == fields.end()) {
        Fail(key.Mark(), fmt::format("unknown key {}", text::Quote(name)));
      }
      if (!seen.insert(name).second) {
        // A repeat from a merge is an override that already happened; a repeat in the mapping
        // itself is a mistake and is refused below.
        if (from_merge) return;
        Fail(key.Mark(), fmt::format("{} given twice", text::Quote(name)));
      }
      // Fields run in the order the document gives them, so a field's reader must not count on
      // another key having been read before it.
      it->second(value);
    };
    for (const auto& kv : n) {
      // yaml-cpp gives a quoted scalar the tag "!", so a quoted "<<" is not a merge and goes on as
      // an ordinary key.
      if (kv.first.IsScalar() && kv.first.Scalar() == "<<" && kv.first.Tag() != "!") {
        if (!merged.empty()) Fail(kv.first.Mark(), "\"<<\" given twice");
        if (kv.second.IsMap()) {
          merged.push_back(kv.second);
        } else if (kv.second.IsSequence()) {
          for (const auto& m : kv.second) {
            if (!m.IsMap()) Fail(m.Mark(), "<<: a mapping or a list of mappings to merge");
            merged.push_back(m);
          }
        } else {
          Fail(kv.second.Mark(), "<<: a mapping or a list of mappings to merge");
        }
        // The merge waits until the loop has ended: a key written below "<<" must still win over
        // the merged one.
        continue;
      }
      one(kv.first, kv.second, false);
    }
    for (const YAML::Node& m : merged) {
      for (const auto& kv : m) {
        if (kv.first.IsScalar() && kv.first.Scalar() == "<<") {
          Fail(kv.first.Mark(), "a merged mapping merges no further");
        }
        one(kv.first, kv.second, true);
      }
    }
    // Checked after the merges, so a required key may come from a merged mapping. The refusal
    // points at the mapping, as a missing key has no place of its own.
    for (const std::string& key : required) {
      if (!seen.count(key)) Fail(n.Mark(), fmt::format("{} needs {}", what, text::Quote(key)));
    }
  }

  // A declared variable's value; an undeclared name is refused where it stands.
  const Value& Var(const YAML::Node& n, const std::string& name, const std::string& key) const {
    if (vars_ != nullptr) {
      if (const auto it = vars_->find(name); it != vars_->end()) return it->second;
    }
    Fail(n.Mark(), fmt::format("{}: undeclared variable {} (declare it under vars:)", key,
                               text::Quote(name)));
  }
  // The list a scalar names when it is a list variable and nothing else ("${vars.names}").
  const Value* WholeList(const YAML::Node& n, const std::string& key) const {
    const std::string& s = n.Scalar();
    // The first closing brace must be the last character, so "${vars.a}${vars.b}" and
    // "${vars.a}-x" are not whole lists and nullptr sends the caller on. For "${vars.names}", 13
    // characters long, substr(7, 5) gives "names".
    if (s.rfind("${vars.", 0) != 0 || s.find('}') != s.size() - 1) return nullptr;
    const Value& v = Var(n, s.substr(7, s.size() - 8), key);
    return v.type == "list" ? &v : nullptr;
  }
  // A scalar with every ${vars.NAME} in it replaced by the variable's value.
  std::string Subst(const YAML::Node& n, const std::string& key) const {
    const std::string& s = n.Scalar();
    std::string out;
    size_t from = 0;
    // Copies the text before each reference, then the value. In "web-${vars.env}-1" at is 4 and
    // end is 14, so the name is the 3 characters from 11, "env"; with the value prod the result is
    // "web-prod-1".
    for (size_t at; (at = s.find("${vars.", from)) != std::string::npos;) {
      const size_t end = s.find('}', at);
      if (end == std::string::npos) {
        Fail(n.Mark(),
             fmt::format("{}: {} opens ${{vars. without closing it", key, text::Quote(s)));
      }
      const std::string name = s.substr(at + 7, end - at - 7);
      const Value& v = Var(n, name, key);
      if (v.type == "list") {
        Fail(n.Mark(),
             fmt::format("{}: the list vars.{} stands where a single value goes", key, name));
      }
      out += s.substr(from, at - from) + v.scalar;
      // Goes on behind the reference in the original text, so a value that itself contains
      // "${vars." is put in as it is and not expanded again.
      from = end + 1;
    }
    return out + s.substr(from);
  }

  // Every text goes to the service as a protobuf string, which must be UTF-8.
  std::string Text(const YAML::Node& n, const std::string& key) const {
    if (!n.IsScalar()) Fail(n.Mark(), key + ": text expected");
    std::string v = Subst(n, key);
    // Checked after substitution, because a variable's value may come from the var file or the
    // command line and bring in the bad bytes.
    if (!text::ValidUTF8(v)) {
      Fail(n.Mark(), fmt::format("{}: {} is not UTF-8 text", key, text::Quote(v)));
    }
    return v;
  }
  // Reads a whole number of at least least. The whole text must be used up: for "10GB" stoll stops
  // after 2 of 4 characters, and it is refused. A number too large for 64 bits makes stoll throw,
  // which sets used to 0 and ends in the same refusal, as does a node that is not a scalar.
  int64_t Whole(const YAML::Node& n, const std::string& key, int64_t least = 1) const {
    const std::string s = n.IsScalar() ? Subst(n, key) : "";
    int64_t v = 0;
    size_t used = 0;
    try {
      v = std::stoll(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (s.empty() || used != s.size() || v < least) {
      Fail(n.Mark(), fmt::format("{}: a whole number {}, got {}", key,
                                 least == 1 ? "above 0" : "of 0 or more", text::Quote(s)));
    }
    return v;
  }
  bool Bool(const YAML::Node& n, const std::string& key) const {
    bool v = false;
    // The text after substitution is wrapped in a fresh node so that "${vars.NAME}" works here
    // too; yaml-cpp's decoding also takes words such as yes and off.
    if (!n.IsScalar() || !YAML::convert<bool>::decode(YAML::Node(Subst(n, key)), v)) {
      Fail(n.Mark(), key + ": true or false expected");
    }
    return v;
  }
  // Fills at with one place per name, in step with the result, so a reference that fails later can
  // be reported where it stands.
  std::vector<std::string> Names(const YAML::Node& n, const std::string& key,
                                 std::vector<Where>* at) const {
    if (n.IsScalar()) {
      if (const Value* list = WholeList(n, key)) {
        // The names come from a variable, so all of them get the place of the scalar that names
        // it.
        at->assign(list->list.size(), At(n));
        return list->list;
      }
    }
    if (!n.IsSequence()) Fail(n.Mark(), key + ": a list of names expected");
    std::vector<std::string> out;
    for (const auto& item : n) {
      out.push_back(Text(item, key));
      at->push_back(At(item));
    }
    return out;
  }
  // Appends to out and does not clear it. T cannot be deduced from a lambda passed as a
  // std::function, so callers write it out, as in List<Rule>.
  template <typename T>
  void List(const YAML::Node& n, const std::string& key,
            const std::function<T(const YAML::Node&)>& one, std::vector<T>& out) const {
    if (!n.IsSequence()) Fail(n.Mark(), key + ": a list expected");
    for (const auto& item : n) out.push_back(one(item));
  }
  // A file the stack names, read only when it lies inside the stack file's folder once every
  // link is followed: a stack file from a pull request must not be able to send
  // /proc/self/environ, ~/.ssh/id_ed25519 or ../../secret to the service.
  std::string Local(const YAML::Node& n, const std::string& key) const {
    const std::string name = Text(n, key);
    // A relative name counts from the stack file's folder, not from the directory the command runs
    // in.
    const std::string path = !name.empty() && name[0] == '/' ? name : dir_ + "/" + name;
    const std::string shown = text::Quote(name);
    std::string resolved;
    // Resolve's own error knows no line of the stack file; it is thrown again through Fail so that
    // the message gets one.
    try {
      resolved = Resolve(path);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
    // Compares the resolved path, so a link inside the folder that leads to /proc is refused too.
    // This stands apart from the folder check below, which would let these paths through when the
    // stack file lies in /. The added slash keeps a path such as /sysroot/x from counting as /sys.
    for (const char* system : {"/proc", "/sys", "/dev"}) {
      const std::string root = system;
      if (resolved == root || resolved.rfind(root + "/", 0) == 0) {
        Fail(n.Mark(), fmt::format("{}: {} is a system file ({}); name a file beside the stack "
                                   "file",
                                   key, shown, text::Quote(resolved)));
      }
    }
    std::string folder;
    try {
      // The folder is resolved as well, since the prefix test only holds between two paths that
      // are both free of links and "..".
      folder = Resolve(dir_);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
    // Without the closing slash a folder /srv/app would also take in /srv/app-old/key. The root
    // already ends in a slash, and "//" would match nothing.
    const std::string inside = folder == "/" ? folder : folder + "/";
    if (resolved.rfind(inside, 0) != 0) {
      Fail(n.Mark(), fmt::format("{}: {} is outside the stack file's folder {}; files a stack "
                                 "names must lie in its folder or below",
                                 key, shown, text::Quote(folder)));
    }
    try {
      // Opens the resolved path, the one the checks above looked at, rather than the name as
      // given.
      return orbelin::ReadFile(resolved, kFileLimit, path + " is larger than 1 MiB", true);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
  }

 private:
  std::string path_, dir_;
  const Vars* vars_ = nullptr;
};

// Sets v from n (a default, a profile's value, a var file's): literal, of v's type. The reason
// when it is not one.
std::string Assign(Value& v, const YAML::Node& n) {
  // The new value is built and checked before it is moved in, so a refused one leaves v as it was.
  // A list replaces the earlier list; it is not added to it.
  if (v.type == "list") {
    if (!n.IsSequence()) return "a list expected";
    std::vector<std::string> items;
    for (const auto& item : n) {
      if (!item.IsScalar()) return "a list of single values expected";
      items.push_back(item.Scalar());
    }
    v.list = std::move(items);
  } else {
    if (!n.IsScalar()) return fmt::format("a single {} value expected", v.type);
    std::string s = n.Scalar();
    if (v.type == "int") {
      size_t used = 0;
      try {
        (void)std::stoll(s, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // Text behind the number, as in "5x", is refused; the number is kept as it was written,
      // since it is put back into texts.
      if (s.empty() || used != s.size()) {
        return fmt::format("a whole number expected, got {}", text::Quote(s));
      }
    } else if (v.type == "bool") {
      bool b = false;
      if (!YAML::convert<bool>::decode(n, b)) {
        return fmt::format("true or false expected, got {}", text::Quote(s));
      }
      // Brings the spellings of a boolean to one form, so that "yes" is put into a text as "true".
      s = b ? "true" : "false";
    }
    v.scalar = std::move(s);
  }
  v.set = true;
  return "";
}

// A variable's value as YAML text, as a saved plan records it and --var takes it back.
std::string Recorded(const Value& v) {
  if (v.type != "list") return v.scalar;
  // Each item is quoted, so one that holds a comma or looks like a number or a boolean comes back
  // as the same text when ReadVars loads the list as YAML. Single values go out bare, because
  // ReadVars takes those without parsing them.
  YAML::Emitter out;
  out << YAML::Flow << YAML::BeginSeq;
  for (const std::string& item : v.list) out << YAML::DoubleQuoted << item;
  out << YAML::EndSeq;
  return out.c_str();
}

// Neither "}" nor "." can pass, so a declared name fits whole between "${vars." and the first "}"
// that Subst looks for. The cast matters: std::isdigit is undefined for negative char values,
// which bytes above 127 can be.
bool VarName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// A key naming a variable or an output: letters, digits, _ and -, not a digit first.
std::string KeyName(const Reader& r, const YAML::Node& key, const char* section, const char* what) {
  const std::string name = key.Scalar();
  if (!key.IsScalar() || !VarName(name)) {
    r.Fail(key.Mark(), fmt::format("{}: {} is not a {} (letters, digits, _ and -)", section,
                                   text::Quote(name), what));
  }
  return name;
}

// The variables a stack declares, with their values from every source in precedence order.
Vars ReadVars(const Reader& r, const YAML::Node& doc, const Inputs& in) {
  // Sources are applied from weakest to strongest, each overwriting the one before: the default,
  // the chosen profile, the var file, then --var. A variable with default a, profile value b and
  // --var c ends as c. Moving a block changes which source wins.
  Vars vars;
  // Leaves the refusal of such a document to ParseFile, whose Map call on it reports the place.
  if (!doc.IsMap()) return vars;
  // doc is const here, and the const lookup of yaml-cpp gives a false node for a missing key
  // without adding the key to the document.
  if (const YAML::Node decl = doc["vars"]) {
    if (!decl.IsMap()) r.Fail(decl.Mark(), "vars: a mapping of names to declarations");
    for (const auto& kv : decl) {
      const std::string name = KeyName(r, kv.first, "vars", "variable name");
      Value v;
      v.declared = Reader::At(kv.first);
      // Marks and handles only: assigning one YAML node to another rewrites the document.
      YAML::Mark type_at = kv.second.Mark();
      std::optional<YAML::Node> def;
      // The short form "region: string" gives only the type, so the value must come from another
      // source.
      if (kv.second.IsScalar()) {
        v.type = kv.second.Scalar();
      } else {
        r.Map(kv.second, "variable " + name,
              {{"type",
                [&](const YAML::Node& t) {
                  if (!t.IsScalar()) r.Fail(t.Mark(), "type: string, int, bool or list");
                  v.type = t.Scalar();
                  type_at = t.Mark();
                }},
               {"default", [&](const YAML::Node& d) { def.emplace(d); }},
               {"description", [](const YAML::Node&) {}}},
              {"type"});
      }
      // Runs after the whole declaration is read and before the default is assigned: default may
      // stand above type in the file, and Assign goes by the type.
      if (std::find(std::begin(kVarTypes), std::end(kVarTypes), v.type) == std::end(kVarTypes)) {
        r.Fail(type_at, fmt::format("variable {}: type {} is not string, int, bool or list", name,
                                    text::Quote(v.type)));
      }
      if (def) {
        if (const std::string why = Assign(v, *def); !why.empty()) {
          r.Fail(def->Mark(), fmt::format("variable {}: default: {}", name, why));
        }
      }
      if (!vars.emplace(name, std::move(v)).second) {
        r.Fail(kv.first.Mark(), fmt::format("variable {} declared twice", name));
      }
    }
  }
  // Sets from a mapping of names to values; where names the source in messages.
  const auto set_from = [&vars](const Reader& at, const YAML::Node& values,
                                const std::string& where, bool keep) {
    if (!values.IsMap()) at.Fail(values.Mark(), where + ": a mapping of variable names to values");
    for (const auto& kv : values) {
      const std::string name = kv.first.Scalar();
      const auto it = vars.find(name);
      if (it != vars.end()) {
        // Values of a profile that was not chosen go into this copy and are dropped. They still
        // pass through Assign, so an undeclared name or a wrong type is refused whichever profile
        // is in use.
        Value scratch = it->second;
        if (const std::string why = Assign(keep ? it->second : scratch, kv.second); !why.empty()) {
          at.Fail(kv.second.Mark(), fmt::format("{}: {}: {}", where, name, why));
        }
      } else {
        at.Fail(kv.first.Mark(),
                fmt::format("{}: the stack declares no variable {}", where, text::Quote(name)));
      }
    }
  };
  if (const YAML::Node profiles = doc["profiles"]) {
    if (!profiles.IsMap()) r.Fail(profiles.Mark(), "profiles: a mapping of profile names");
    for (const auto& kv : profiles) {
      const std::string profile = kv.first.Scalar();
      r.Map(kv.second, "profile " + profile,
            {{"vars", [&](const YAML::Node& values) {
                set_from(r, values, "profiles." + profile + ".vars", profile == in.profile);
              }}});
    }
  }
  if (!in.var_file.empty()) {
    const std::string text =
        orbelin::ReadFile(in.var_file, kFileLimit, in.var_file + " is larger than 1 MiB", true);
    // A second Reader, so that messages about the values carry the var file's path and lines and
    // not the stack file's.
    const Reader file(in.var_file, ".");
    YAML::Node values;
    try {
      values = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      file.Fail(e.mark, e.msg);
    }
    // An empty file, or one of comments only, loads as null; as an empty mapping it sets nothing
    // instead of being refused.
    if (values.IsNull()) values = YAML::Node(YAML::NodeType::Map);
    set_from(file, values, "the var file", true);
  }
  for (const auto& [name, given] : in.vars) {
    const auto it = vars.find(name);
    if (it == vars.end()) {
      throw orbelin::Error(
          fmt::format("--var {}: the stack declares no variable {}", name, text::Quote(name)));
    }
    YAML::Node value;
    try {
      // Only a list is parsed as YAML. A single value stays as typed, so --var note="a: b" gives
      // that text and not a mapping.
      value = it->second.type == "list" ? YAML::Load(given) : YAML::Node(given);
    } catch (const YAML::Exception& e) {
      throw orbelin::Error(fmt::format("--var {}: {}", name, e.msg));
    }
    if (const std::string why = Assign(it->second, value); !why.empty()) {
      throw orbelin::Error(fmt::format("--var {}: {}", name, why));
    }
  }
  // Runs once all sources have had their turn. From here on each variable in the map has a value,
  // so Subst need not ask.
  for (const auto& [name, v] : vars) {
    if (!v.set) {
      r.Fail(v.declared, fmt::format("variable {} has no value: give --var {}=VALUE, a --var-file, "
                                     "a value under profiles: or a default",
                                     name, name));
    }
  }
  return vars;
}

// Every "{index}" in s as i.
std::string Indexed(std::string s, int64_t i) {
  // 7 is the length of "{index}". The digits put in cannot form a new "{index}", so the loop ends.
  for (size_t at; (at = s.find("{index}")) != std::string::npos;) {
    s.replace(at, 7, std::to_string(i));
  }
  return s;
}

// The entries of a counted kind, each counted one made count times with its index in place
// (1 to count) and in order; an entry with {index} in its name needs a count.
template <typename T>
std::vector<T> Counted(const Reader& r, const std::vector<T>& read,
                       const std::vector<int64_t>& counts, const char* kind,
                       const std::function<void(T&, int64_t)>& index) {
  std::vector<T> out;
  // counts runs in step with read. A count below 0 means that none was given and the entry is
  // copied once; 0 makes no copy at all, though the name must still hold {index}. "web-{index}"
  // with count 3 becomes web-1, web-2 and web-3.
  for (size_t i = 0; i < read.size(); ++i) {
    const bool holds = read[i].name.find("{index}") != std::string::npos;
    if (counts[i] < 0) {
      if (holds) {
        r.Fail(read[i].at, fmt::format("{} {}: {{index}} stands in the name of a counted {} "
                                       "only (give count:)",
                                       kind, text::Quote(read[i].name), kind));
      }
      out.push_back(read[i]);
      continue;
    }
    if (!holds) {
      r.Fail(read[i].at, fmt::format("a counted {} needs {{index}} in its name ({}-{{index}})",
                                     kind, read[i].name.empty() ? "web" : read[i].name));
    }
    for (int64_t n = 1; n <= counts[i]; ++n) {
      T one = read[i];
      one.name = Indexed(one.name, n);
      // Called after the name is set, for the other parts of a copy that depend on its index; an
      // empty function means that only the name changes.
      if (index) index(one, n);
      out.push_back(std::move(one));
    }
  }
  return out;
}

// Names unique within a kind, each a non-empty text.
template <typename T>
void Unique(const Reader& r, const std::vector<T>& items, const char* kind) {
  // Keeps where each name first stood, for the message. It runs on expanded entries, so a plain
  // "web-2" beside "web-{index}" with count 2 is found as a second web-2.
  std::map<std::string, Where> first;
  for (const T& item : items) {
    if (item.name.empty()) r.Fail(item.at, std::string(kind) + " needs a name");
    const auto [it, fresh] = first.emplace(item.name, item.at);
    if (!fresh) {
      r.Fail(item.at, fmt::format("a second {} named {} (the first at line {})", kind,
                                  text::Quote(item.name), it->second.line));
    }
  }
}

// A reference from an instance to a key, firewall or volume by name, checked once every kind
// is read.
struct Ref {
  // of is the name of the instance that makes the reference, at first as written in the file and,
  // once ParseFile has expanded the counts, that of a single copy.
  std::string kind, name, of;
  Where at;
};

SshKey ReadKey(const Reader& r, const YAML::Node& n) {
  SshKey k;
  k.at = Reader::At(n);
  r.Map(n, "an ssh key",
        {{"name", [&](const YAML::Node& v) { k.name = r.Text(v, "name"); }},
         {"public_key_file",
          [&](const YAML::Node& v) {
            k.public_key = r.Local(v, "public_key_file");
            // Looks at the content and not at the file's name, and does so here, before the text
            // can reach the File and be sent as a public key.
            if (HoldsPrivateKey(k.public_key)) {
              r.Fail(v.Mark(), fmt::format("public_key_file: {} holds a private key; name the "
                                           "public half (.pub)",
                                           text::Quote(v.Scalar())));
            }
          }}},
        {"name", "public_key_file"});
  return k;
}

Rule ReadRule(const Reader& r, const YAML::Node& n) {
  Rule x;
  x.at = Reader::At(n);
  // Makes a field reader that stores a text into one member. It holds a reference to x, so it may
  // only be used while x lives, as in the Map call below.
  const auto word = [&r](std::string& out, const char* key) {
    return [&r, &out, key](const YAML::Node& w) { out = r.Text(w, key); };
  };
  r.Map(n, "a rule",
        {{"direction", word(x.direction, "direction")},
         {"protocol", word(x.protocol, "protocol")},
         {"port", word(x.port, "port")},
         {"remote", word(x.remote, "remote")},
         {"action", word(x.action, "action")}});
  // A forgotten port must not open every port: that is spelled out.
  if ((x.protocol == "tcp" || x.protocol == "udp") && x.port.empty()) {
    r.Fail(n.Mark(),
           fmt::format("a {} rule needs a port or range (1-65535 for every port)", x.protocol));
  }
  return x;
}

Firewall ReadFirewall(const Reader& r, const YAML::Node& n) {
  Firewall fw;
  fw.at = Reader::At(n);
  r.Map(n, "a firewall",
        {{"name", [&](const YAML::Node& v) { fw.name = r.Text(v, "name"); }},
         {"rules",
          [&](const YAML::Node& v) {
            r.List<Rule>(
                v, "rules", [&](const YAML::Node& x) { return ReadRule(r, x); }, fw.rules);
          }}},
        {"name"});
  return fw;
}

// A count: a whole number of 0 or more (a variable's included), at most kMaxCount.
int64_t Count(const Reader& r, const YAML::Node& x) {
  const int64_t n = r.Whole(x, "count", 0);
  if (n > kMaxCount) r.Fail(x.Mark(), fmt::format("count: at most {}, got {}", kMaxCount, n));
  return n;
}

Volume ReadVolume(const Reader& r, const YAML::Node& n, int64_t& count) {
  Volume v;
  v.at = Reader::At(n);
  // -1 stands for an entry without count:, which Counted and ParseFile tell apart from a count of
  // 0.
  count = -1;
  r.Map(n, "a volume",
        {{"name", [&](const YAML::Node& x) { v.name = r.Text(x, "name"); }},
         {"count", [&](const YAML::Node& x) { count = Count(r, x); }},
         {"size", [&](const YAML::Node& x) { v.size_gb = r.Whole(x, "size"); }},
         {"type", [&](const YAML::Node& x) { v.type = r.Text(x, "type"); }}},
        {"name", "size"});
  return v;
}

Instance ReadInstance(const Reader& r, const YAML::Node& n, std::vector<Ref>& refs,
                      int64_t& count) {
  Instance in;
  in.at = Reader::At(n);
  count = -1;
  // Defaults go in before the mapping is read, so a key in the file overwrites them.
  in.type = wire::kDefaultInstanceType;
  in.image = wire::kDefaultImage;
  in.region = wire::kDefaultRegion;
  std::vector<Ref> mine;
  const auto names = [&](std::vector<std::string>& out, const char* key, const char* kind) {
    return [&, key, kind](const YAML::Node& x) {
      std::vector<Where> at;
      out = r.Names(x, key, &at);
      // The owner is left empty for now: the keys of a mapping come in any order, so name may not
      // have been read yet.
      for (size_t i = 0; i < out.size(); ++i) mine.push_back({kind, out[i], "", at[i]});
    };
  };
  r.Map(n, "an instance",
        {{"name", [&](const YAML::Node& x) { in.name = r.Text(x, "name"); }},
         {"count", [&](const YAML::Node& x) { count = Count(r, x); }},
         {"type", [&](const YAML::Node& x) { in.type = r.Text(x, "type"); }},
         {"image", [&](const YAML::Node& x) { in.image = r.Text(x, "image"); }},
         {"region", [&](const YAML::Node& x) { in.region = r.Text(x, "region"); }},
         {"user_data_file",
          [&](const YAML::Node& x) { in.user_data = r.Local(x, "user_data_file"); }},
         {"ssh_keys", names(in.ssh_keys, "ssh_keys", "ssh key")},
         {"firewalls", names(in.firewalls, "firewalls", "firewall")},
         {"volumes", names(in.volumes, "volumes", "volume")},
         {"floating_ip", [&](const YAML::Node& x) { in.floating_ip = r.Bool(x, "floating_ip"); }},
         {"tags",
          [&](const YAML::Node& x) {
            // Tag keys are free, so they are read directly and not through Map with its fixed
            // table; a key such as x-team is a tag here and is not ignored.
            if (!x.IsMap()) r.Fail(x.Mark(), "tags: a mapping of keys to values");
            for (const auto& kv : x) {
              const std::string key = r.Text(kv.first, "tags");
              // Compared after substitution, so a variable cannot spell one of these keys either.
              // The same holds for the duplicate check below: two different texts may turn into
              // one key.
              if (key == kMarkTag || key == kAddressTag) {
                r.Fail(kv.first.Mark(), fmt::format("tags: {} is the stack's own mark", key));
              }
              if (!in.tags.emplace(key, r.Text(kv.second, "tags")).second) {
                r.Fail(kv.first.Mark(), fmt::format("tags: {} given twice", text::Quote(key)));
              }
            }
          }}},
        {"name"});
  // The name is known now, so the references can be given their owner before they join those of
  // the other instances.
  for (Ref& ref : mine) ref.of = in.name;
  refs.insert(refs.end(), mine.begin(), mine.end());
  return in;
}

Service ReadService(const Reader& r, const YAML::Node& n) {
  Service svc;
  svc.at = Reader::At(n);
  r.Map(n, "a service",
        {{"name", [&](const YAML::Node& x) { svc.name = r.Text(x, "name"); }},
         {"compose", [&](const YAML::Node& x) { svc.compose = r.Local(x, "compose"); }}},
        {"name", "compose"});
  return svc;
}

FloatingIp ReadFloatingIp(const Reader& r, const YAML::Node& n) {
  FloatingIp ip;
  ip.at = Reader::At(n);
  r.Map(n, "a floating IP", {{"name", [&](const YAML::Node& x) { ip.name = r.Text(x, "name"); }}},
        {"name"});
  return ip;
}

}  // namespace

std::vector<OutputRef> OutputRefs(const std::string& expression) {
  std::vector<OutputRef> out;
  // 12 is the length of "${instances.". For "${instances.web-1.public_ip}" inside is
  // "web-1.public_ip", which splits into instance "web-1" and field "public_ip". A malformed
  // reference is returned with ok false rather than thrown, and its text can be shown.
  for (size_t from = 0, at; (at = expression.find("${instances.", from)) != std::string::npos;) {
    const size_t end = expression.find('}', at);
    OutputRef ref;
    ref.text = expression.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    ref.start = at;
    ref.size = ref.text.size();
    const std::string inside =
        end == std::string::npos ? "" : expression.substr(at + 12, end - at - 12);
    // The last dot splits, so an instance name may hold dots itself: "a.b.id" is field id of a.b.
    const size_t dot = inside.rfind('.');
    ref.ok = end != std::string::npos && dot != std::string::npos && dot > 0;
    if (ref.ok) {
      ref.instance = inside.substr(0, dot);
      ref.field = inside.substr(dot + 1);
    }
    out.push_back(ref);
    // An unclosed reference takes the rest of the text. Without this break, npos + 1 would wrap
    // round to 0 and the scan would start again without end.
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

bool GlobMatch(const std::string& pattern, const std::string& name) {
  // '*' matches any run of characters; everything else itself.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  // Takes the shortest run for a star and lengthens it by one whenever the rest fails. Only the
  // latest star is retried, which is enough, as a longer run for an earlier one gains nothing. For
  // "web-*1" and "web-11" the star first takes nothing and 1 matches the first 1; with a 1 left
  // over, the star takes that first 1 and the pattern ends on the second.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here; stars left at the end match the empty run, anything else left means
  // no match.
  return p == pattern.size();
}

// The reverse of Indexed: "web-{index}" and "web-12" give 12. 0 means that the name is not one of
// the pattern's copies, which is free to mean that because copies are numbered from 1.
int64_t IndexIn(const std::string& pattern, const std::string& name) {
  const size_t hole = pattern.find("{index}");
  if (hole == std::string::npos) return 0;
  const std::string head = pattern.substr(0, hole);
  if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return 0;
  size_t end = head.size();
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  const std::string digits = name.substr(head.size(), end - head.size());
  // Indexed writes no leading zeros, so "web-012" is no copy. The limit of six digits leaves room
  // above kMaxCount and keeps stoll from overflowing.
  if (digits.empty() || digits[0] == '0' || digits.size() > 6) return 0;
  const int64_t n = std::stoll(digits);
  // Building the name again checks what follows the number as well, and any further {index}:
  // "a-{index}-{index}" does not give "a-1-2".
  return Indexed(pattern, n) == name ? n : 0;
}

File ParseFile(const std::string& text, const std::string& path, const std::string& dir,
               const Inputs& inputs) {
  Reader r(path, dir);
  YAML::Node doc;
  // DeepRecursion derives from YAML::Exception, so its handler must stand before the general one.
  try {
    // A second document would be ignored silently by a plain load: the stack is one document.
    const std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() > 1) {
      r.Fail(docs[1].Mark(), "a second YAML document; a stack file holds one");
    }
    // An empty text has no document and leaves doc null, which the Map call below refuses as not
    // being a mapping.
    if (!docs.empty()) doc = docs[0];
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard against a stack overflow, whose message says "bad file".
    r.Fail(e.mark, "nested too deeply");
  } catch (const YAML::Exception& e) {
    r.Fail(e.mark, e.msg);
  }
  File f;
  f.path = path;
  f.text = text;
  // The Reader points into this map from the next line on, so it has to stay alive and unchanged
  // until the last section is read.
  const Vars vars = ReadVars(r, doc, inputs);
  r.SetVars(&vars);
  for (const auto& [name, v] : vars) f.vars[name] = Recorded(v);
  std::vector<Ref> refs;
  // Each holds one count per entry of volumes or instances, pushed as the entry is read, so equal
  // positions belong together. They are kept apart because a count is not part of the structs.
  std::vector<int64_t> volume_counts, instance_counts;
  std::vector<Volume> volumes;
  std::vector<Instance> instances;
  // Turns a reader of one entry into the reader of a whole section. out is held by reference and
  // its element type gives T, so the targets must outlive the Map call.
  const auto each = [&r](auto read, auto& out, const char* key) {
    return [&r, read, &out, key](const YAML::Node& n) {
      using T = typename std::decay_t<decltype(out)>::value_type;
      r.List<T>(
          n, key, [&](const YAML::Node& x) { return read(x); }, out);
    };
  };
  // Both keys still need a place in the table, or Map would refuse them as unknown.
  const auto none = [](const YAML::Node&) {};  // read before the rest (ReadVars)
  r.Map(doc, "the stack",
        {{"name", [&](const YAML::Node& n) { f.name = r.Text(n, "name"); }},
         {"app", [&](const YAML::Node& n) { f.app = r.Text(n, "app"); }},
         {"vars", none},
         {"profiles", none},
         {"outputs",
          [&](const YAML::Node& n) {
            if (!n.IsMap()) r.Fail(n.Mark(), "outputs: a mapping of names to values");
            for (const auto& kv : n) {
              const std::string name = KeyName(r, kv.first, "outputs", "name");
              for (const Output& o : f.outputs) {
                if (o.name == name) {
                  r.Fail(kv.first.Mark(), fmt::format("output {} given twice", name));
                }
              }
              // Text fills in ${vars.NAME} only; a "${instances." reference stays in the
              // expression and is checked further down.
              f.outputs.push_back(
                  {name, r.Text(kv.second, "outputs." + name), Reader::At(kv.second)});
            }
          }},
         {"ssh_keys",
          each([&](const YAML::Node& x) { return ReadKey(r, x); }, f.ssh_keys, "ssh_keys")},
         {"firewalls",
          each([&](const YAML::Node& x) { return ReadFirewall(r, x); }, f.firewalls, "firewalls")},
         {"volumes", each(
                         [&](const YAML::Node& x) {
                           int64_t count = -1;
                           Volume v = ReadVolume(r, x, count);
                           volume_counts.push_back(count);
                           return v;
                         },
                         volumes, "volumes")},
         {"instances", each(
                           [&](const YAML::Node& x) {
                             int64_t count = -1;
                             Instance in = ReadInstance(r, x, refs, count);
                             instance_counts.push_back(count);
                             return in;
                           },
                           instances, "instances")},
         {"floating_ips", each([&](const YAML::Node& x) { return ReadFloatingIp(r, x); },
                               f.floating_ips, "floating_ips")},
         {"services",
          each([&](const YAML::Node& x) { return ReadService(r, x); }, f.services, "services")}},
        {"name"});
  for (size_t i = 0; i < volumes.size(); ++i) {
    // Records the name with its {index} before expansion, and does so for a count of 0 as well,
    // where no copy is left to show that the pattern exists.
    if (volume_counts[i] >= 0) f.counted.push_back({"volume", volumes[i].name});
  }
  for (size_t i = 0; i < instances.size(); ++i) {
    if (instance_counts[i] >= 0) f.counted.push_back({"instance", instances[i].name});
  }
  f.volumes = Counted<Volume>(r, volumes, volume_counts, "volume", nullptr);
  // A counted instance's references and tags may hold {index} too; its references are checked
  // once per copy.
  std::vector<Ref> counted_refs;
  // References are matched to their instance by the name as written, so this works on the
  // unexpanded list. With count 2, web-{index} naming volume data-{index} gives web-1 with data-1
  // and web-2 with data-2. With count 0 the inner loop does not run, and no reference is left to
  // check.
  for (size_t i = 0; i < instances.size(); ++i) {
    for (const Ref& ref : refs) {
      if (ref.of != instances[i].name) continue;
      const bool counted = instance_counts[i] >= 0;
      for (int64_t n = 1; n <= (counted ? instance_counts[i] : 1); ++n) {
        counted_refs.push_back({ref.kind, counted ? Indexed(ref.name, n) : ref.name,
                                counted ? Indexed(ref.of, n) : ref.of, ref.at});
      }
    }
  }
  refs = std::move(counted_refs);
  f.instances =
      Counted<Instance>(r, instances, instance_counts, "instance", [](Instance& in, int64_t n) {
        // Must put in the same index as the references above, or what was checked would differ
        // from what the instance holds. Of the tags only the values change, the keys stay.
        for (auto* names : {&in.ssh_keys, &in.firewalls, &in.volumes}) {
          for (std::string& name : *names) name = Indexed(name, n);
        }
        for (auto& [key, value] : in.tags) value = Indexed(value, n);
      });
  // Map has made sure that the key is there; this catches a name that is empty text, perhaps
  // through a variable.
  if (f.name.empty()) r.Fail(Reader::At(doc), "the stack needs a name");
  // Each reference of an output names a field of an instance the file declares.
  for (const Output& o : f.outputs) {
    for (const OutputRef& ref : OutputRefs(o.expression)) {
      if (!ref.ok) {
        r.Fail(o.at, fmt::format("outputs.{}: {} is not ${{instances.NAME.FIELD}}", o.name,
                                 text::Quote(ref.text)));
      }
      if (std::find(std::begin(kOutputFields), std::end(kOutputFields), ref.field) ==
          std::end(kOutputFields)) {
        r.Fail(o.at, fmt::format("outputs.{}: field {} is not one of id, name, public_ip, "
                                 "private_ip, state, type",
                                 o.name, text::Quote(ref.field)));
      }
      // Looks through the expanded instances, so "web-2" and "web-*" are both found for a counted
      // web-{index}; one match is enough.
      const bool any = std::any_of(f.instances.begin(), f.instances.end(), [&](const Instance& in) {
        return GlobMatch(ref.instance, in.name);
      });
      if (!any) {
        r.Fail(o.at, fmt::format("outputs.{}: no instance of the file is named {}", o.name,
                                 text::Quote(ref.instance)));
      }
    }
  }
  Unique(r, f.ssh_keys, "ssh key");
  Unique(r, f.firewalls, "firewall");
  Unique(r, f.volumes, "volume");
  Unique(r, f.instances, "instance");
  Unique(r, f.floating_ips, "floating IP");
  Unique(r, f.services, "service");
  const auto has = [](const auto& items, const std::string& name) {
    for (const auto& i : items) {
      if (i.name == name) return true;
    }
    return false;
  };
  for (const Ref& ref : refs) {
    // ReadInstance makes references of three kinds only, so what is neither an ssh key nor a
    // firewall is a volume.
    const bool found = ref.kind == "ssh key"    ? has(f.ssh_keys, ref.name)
                       : ref.kind == "firewall" ? has(f.firewalls, ref.name)
                                                : has(f.volumes, ref.name);
    if (!found) {
      r.Fail(ref.at, fmt::format("instance {} names {} {}, which the file does not declare",
                                 Shown(ref.of), ref.kind, text::Quote(ref.name)));
    }
  }
  // A volume attaches to one instance at a time.
  std::map<std::string, std::string> attached;
  // Goes over the expanded copies: a counted instance naming the plain volume "data" is refused at
  // its second copy, while "data-{index}" gives each copy its own. A volume listed twice in one
  // instance is refused here too.
  for (const Instance& in : f.instances) {
    for (const std::string& v : in.volumes) {
      if (auto [it, fresh] = attached.emplace(v, in.name); !fresh) {
        r.Fail(in.at, fmt::format("volume {} is attached to instance {} already", text::Quote(v),
                                  Shown(it->second)));
      }
    }
  }
  return f;
}

File ReadFile(const std::string& path, const Inputs& inputs) {
  const std::string text =
      orbelin::ReadFile(path, kFileLimit, path + " is larger than 1 MiB", true);
  const size_t slash = path.find_last_of('/');
  // The folder part becomes the base for the files the stack names: "infra/stack.yml" gives
  // "infra", a bare "stack.yml" gives ".".
  return ParseFile(text, path, slash == std::string::npos ? "." : path.substr(0, slash), inputs);
}

}  // namespace stack
