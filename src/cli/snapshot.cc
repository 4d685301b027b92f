#include "cli/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "text/strconv.h"

namespace cli {
namespace {

// A C++ string literal holding s byte for byte; octal escapes cannot run into the next byte.
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '?') {  // '?': no trigraphs
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

// A restored flag's value: text kept as given for a plain string, a bool parsed as the real
// flag parses it, anything else left to the program.
class StandInValue : public Value {
 public:
  StandInValue(std::string type, std::string def, bool any_text)
      : type_(std::move(type)), def_(std::move(def)), text_(def_), any_text_(any_text) {}
  void Set(std::string_view s) override {
    if (any_text_) {
      text_ = std::string(s);
    } else if (type_ == "bool") {
      text_ = text::ParseBool(s) ? "true" : "false";
    } else {
      throw NeedsProgram{};
    }
  }
  std::string String() const override { return text_; }
  std::string Type() const override { return type_; }
  void Reset() override { text_ = def_; }
  bool AnyText() const override { return any_text_; }

 private:
  std::string type_, def_, text_;
  bool any_text_;
};

void AddFlags(std::string& flags, const FlagSet& set, unsigned persistent, size_t& count) {
  for (const auto& f : set.All()) {
    unsigned bits = persistent;
    if (f->hidden) bits |= SnapshotFlag::kHidden;
    if (f->required) bits |= SnapshotFlag::kRequired;
    if (f->complete) bits |= SnapshotFlag::kCompletes;
    if (f->value->AnyText()) bits |= SnapshotFlag::kAnyText;
    flags +=
        fmt::format("    {{{}, {}, {}, {}, {}, {}, {}, {}}},\n", Literal(f->name),
                    Literal(f->shorthand), Literal(f->usage), Literal(f->value->Type()),
                    Literal(f->default_text), Literal(f->no_value), Literal(f->value_name), bits);
    ++count;
  }
}

}  // namespace

std::string SnapshotSource(Command& root, const std::string& variable) {
  std::string nodes, flags;
  size_t node_count = 0, flag_count = 0;
  // Breadth first, so every parent is written before its children.
  std::vector<std::pair<Command*, int>> todo = {{&root, -1}};
  for (size_t i = 0; i < todo.size(); ++i) {
    auto [c, parent] = todo[i];
    unsigned bits = 0;
    if (c->hidden) bits |= SnapshotNode::kHidden;
    if (c->run) bits |= SnapshotNode::kRuns;
    if (c->args) bits |= SnapshotNode::kChecksArgs;
    if (c->complete_args) bits |= SnapshotNode::kCompletesArgs;
    if (c->IsAvailable()) bits |= SnapshotNode::kAvailable;
    const size_t first = flag_count;
    AddFlags(flags, c->Flags(), 0, flag_count);
    AddFlags(flags, c->PersistentFlags(), SnapshotFlag::kPersistent, flag_count);
    nodes += fmt::format("    {{{}, {}, {}, {}, {}, {}, {}, {}, {}}},\n", parent, Literal(c->use),
                         Literal(c->short_help), Literal(c->long_help), Literal(c->example),
                         Literal(Joined(c->aliases)), bits, first, flag_count - first);
    ++node_count;
    for (const auto& child : c->Commands()) todo.emplace_back(child.get(), static_cast<int>(i));
  }
  if (flags.empty()) flags = "    {},\n";
  return fmt::format(
      "// Written by orbelin-gendocs snapshot from the command tree; do not edit.\n"
      "#include \"cli/snapshot.h\"\n\n"
      "namespace {{\n"
      "const cli::SnapshotNode kNodes[] = {{\n{3}}};\n"
      "const cli::SnapshotFlag kFlags[] = {{\n{4}}};\n"
      "}}  // namespace\n\n"
      "extern const cli::Snapshot {0};\n"
      "const cli::Snapshot {0} = {{kNodes, {1}, kFlags, {2}}};\n",
      variable, node_count, flag_count, nodes, flags);
}

namespace {

enum class Depth { kNone, kOutline, kWhole };

// A node's aliases, which the snapshot keeps separated by line feeds.
std::vector<std::string_view> AliasesOf(const SnapshotNode& n) {
  std::vector<std::string_view> out;
  for (std::string_view rest = n.aliases; !rest.empty();) {
    const size_t nl = rest.find('\n');
    out.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  return out;
}

std::unique_ptr<Command> RestoreAs(const Snapshot& snapshot, const std::vector<Depth>& depth) {
  const auto needs_program = [](auto&&...) -> std::vector<std::string> { throw NeedsProgram{}; };
  std::vector<Command*> made(snapshot.node_count, nullptr);
  std::unique_ptr<Command> root;
  for (size_t i = 0; i < snapshot.node_count; ++i) {
    if (depth[i] == Depth::kNone) continue;
    const SnapshotNode& n = snapshot.nodes[i];
    auto c = std::make_unique<Command>(n.use, n.short_help);
    for (const std::string_view alias : AliasesOf(n)) c->aliases.emplace_back(alias);
    c->hidden = (n.bits & SnapshotNode::kHidden) != 0;
    if (depth[i] == Depth::kOutline) {
      c->outline = Command::Outline{(n.bits & SnapshotNode::kAvailable) != 0};
    } else {
      c->long_help = n.long_help;
      c->example = n.example;
      if (n.bits & SnapshotNode::kRuns)
        c->run = [](Command&, const auto&) { throw NeedsProgram{}; };
      if (n.bits & SnapshotNode::kChecksArgs) {
        c->args = [](const Command&, const auto&) { throw NeedsProgram{}; };
      }
      if (n.bits & SnapshotNode::kCompletesArgs) c->complete_args = needs_program;
      for (size_t j = n.first_flag; j < n.first_flag + n.flag_count; ++j) {
        const SnapshotFlag& s = snapshot.flags[j];
        FlagSet& set = (s.bits & SnapshotFlag::kPersistent) ? c->PersistentFlags() : c->Flags();
        Flag* f = set.Var(s.name, s.usage,
                          std::make_unique<StandInValue>(s.type, s.default_text,
                                                         (s.bits & SnapshotFlag::kAnyText) != 0));
        f->shorthand = s.shorthand;
        f->no_value = s.no_value;
        f->value_name = s.value_name;
        f->hidden = (s.bits & SnapshotFlag::kHidden) != 0;
        f->required = (s.bits & SnapshotFlag::kRequired) != 0;
        if (s.bits & SnapshotFlag::kCompletes) f->complete = needs_program;
      }
    }
    made[i] = c.get();
    if (n.parent < 0) {
      root = std::move(c);
    } else {
      made.at(static_cast<size_t>(n.parent))->AddCommand(std::move(c));
    }
  }
  return root;
}

// Whether the node is called word (its name, the use's first word, or an alias).
bool Named(const SnapshotNode& n, std::string_view word) {
  const std::string_view use = n.use;
  if (use.substr(0, use.find(' ')) == word) return true;
  const auto aliases = AliasesOf(n);
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

}  // namespace

std::unique_ptr<Command> Restore(const Snapshot& snapshot) {
  return RestoreAs(snapshot, std::vector<Depth>(snapshot.node_count, Depth::kWhole));
}

std::unique_ptr<Command> Restore(const Snapshot& snapshot, const std::vector<std::string>& words) {
  std::vector<Depth> depth(snapshot.node_count, Depth::kNone);
  if (snapshot.node_count == 0) return nullptr;
  // The root first (breadth first: every parent comes before its children).
  size_t last = 0;
  depth[0] = Depth::kWhole;
  for (const std::string& word : words) {
    if (word == "--") break;
    if (word.empty() || word[0] == '-') continue;
    for (size_t i = last + 1; i < snapshot.node_count; ++i) {
      if (snapshot.nodes[i].parent == static_cast<int>(last) && Named(snapshot.nodes[i], word)) {
        last = i;
        depth[i] = Depth::kWhole;
        break;
      }
    }
  }
  for (size_t i = 1; i < snapshot.node_count; ++i) {
    const auto parent = static_cast<size_t>(snapshot.nodes[i].parent);
    if (depth[i] == Depth::kNone && depth[parent] == Depth::kWhole) depth[i] = Depth::kOutline;
  }
  return RestoreAs(snapshot, depth);
}

}  // namespace cli
