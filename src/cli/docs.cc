/*
 * Turns a command tree into man pages or Markdown pages, and writes a set of pages to a folder.
 * Both generators add the built-in commands, walk the available commands depth first and build one
 * page per command, keyed by file name in a map; references to parent and children use the same
 * naming helper as the keys. WritePages takes such a map, deletes files of that extension no
 * longer in it and rewrites only pages whose text changed, so a repeated run leaves an up-to-date
 * folder untouched.
 */
#include "cli/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "text/strings.h"

namespace cli {
namespace {

// Available children, sorted by name.
std::vector<Command*> SortedChildren(const Command& c) {
  std::vector<Command*> children;
  for (const auto& child : c.Commands()) {
    if (child->IsAvailable()) children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(),
            [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return children;
}

// The tree's available commands, depth first, in that order.
void Walk(Command& c, std::vector<Command*>& out) {
  out.push_back(&c);
  for (Command* child : SortedChildren(c)) Walk(*child, out);
}

std::string Dashed(const Command& c) {
  std::string s = c.CommandPath();
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

std::string Underscored(const Command& c) {
  std::string s = c.CommandPath();
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

// Text made safe for roff: backslashes escaped, and a line that starts with a control
// character (. or ') no longer read as a request.
std::string Roff(const std::string& text) {
  // The text .x\y becomes \&.x\ey: \& prints nothing but keeps the dot from being first on its
  // line, and \e prints a backslash.
  std::string out;
  bool line_start = true;
  for (char ch : text) {
    if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      out += "\\e";
    } else {
      out += ch;
    }
    line_start = ch == '\n';
  }
  return out;
}

std::string ManFlags(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> sorted;
  for (const Flag* f : flags) {
    if (!f->hidden) sorted.push_back(f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = f->shorthand.empty()
                           ? fmt::format("\\fB--{}\\fP", f->name)
                           : fmt::format("\\fB-{}\\fP, \\fB--{}\\fP", f->shorthand, f->name);
    const std::string def =
        f->value->Type() == "string" ? "\"" + Roff(f->default_text) + "\"" : Roff(f->default_text);
    // A flag with a no_value can be given bare, so its part is bracketed: [=false], against =10
    // for a flag that needs a value.
    line += f->no_value.empty() ? "=" + def : "[=" + def + "]";
    out += ".PP\n" + line + "\n\t" + Roff(f->usage) + "\n\n";
  }
  return out;
}

std::string Trim(const std::string& s) { return text::TrimSpace(s); }

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::map<std::string, std::string> ManPages(Command& root, const ManHeader& header) {
  // Must precede Walk, which only collects commands already in the tree.
  root.AddDefaults();
  std::vector<Command*> all;
  Walk(root, all);
  std::map<std::string, std::string> pages;
  for (Command* c : all) {
    std::string p =
        fmt::format(".nh\n.TH \"{}\" \"{}\" \"{}\" \"{}\" \"{}\"\n\n", text::ToUpper(Dashed(*c)),
                    header.section, header.date, header.source, header.manual);
    p += fmt::format(".SH NAME\n{} - {}\n\n\n", Dashed(*c), Roff(c->short_help));
    p += ".SH SYNOPSIS\n\\fB" +
         Roff(c->Runnable() ? c->UseLine() : c->CommandPath() + " [command]") + "\\fP\n\n\n";
    const std::string description = Trim(c->long_help.empty() ? c->short_help : c->long_help);
    p += ".SH DESCRIPTION\n" + Roff(description) + "\n\n\n";
    const std::string local = ManFlags(c->LocalFlags());
    if (!local.empty()) p += ".SH OPTIONS\n" + local + "\n";
    const std::string inherited = ManFlags(c->InheritedFlags());
    if (!inherited.empty()) p += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + inherited + "\n";
    // .EX and .EE keep the example's line breaks, which roff would otherwise fill into a
    // paragraph.
    if (!c->example.empty()) p += ".SH EXAMPLE\n.EX\n" + Roff(Trim(c->example)) + "\n.EE\n\n\n";
    std::vector<std::string> see;
    if (c->Parent() != nullptr)
      see.push_back(fmt::format("\\fB{}({})\\fP", Dashed(*c->Parent()), header.section));
    for (Command* child : SortedChildren(*c)) {
      see.push_back(fmt::format("\\fB{}({})\\fP", Dashed(*child), header.section));
    }
    if (!see.empty()) p += ".SH SEE ALSO\n" + JoinComma(see) + "\n";
    // For "orbelin volume" in section 1 the key is orbelin-volume.1. Two commands with the same
    // path would share a key, and the later page would win.
    pages[Dashed(*c) + "." + header.section] = p;
  }
  return pages;
}

std::map<std::string, std::string> MarkdownPages(Command& root) {
  root.AddDefaults();
  std::vector<Command*> all;
  Walk(root, all);
  std::map<std::string, std::string> pages;
  for (Command* c : all) {
    std::string p = "## " + c->CommandPath() + "\n\n" + c->short_help + "\n\n";
    if (!c->long_help.empty()) p += "### Synopsis\n\n" + Trim(c->long_help) + "\n\n";
    if (c->Runnable()) p += "```\n" + c->UseLine() + "\n```\n\n";
    if (!c->example.empty()) p += "### Examples\n\n```\n" + Trim(c->example) + "\n```\n\n";
    const std::string local = FlagUsages(c->LocalFlags());
    if (!local.empty()) p += "### Options\n\n```\n" + local + "```\n\n";
    const std::string inherited = FlagUsages(c->InheritedFlags());
    if (!inherited.empty())
      p += "### Options inherited from parent commands\n\n```\n" + inherited + "```\n\n";
    p += "### SEE ALSO\n\n";
    if (Command* parent = c->Parent()) {
      p += fmt::format("* [{}]({}.md)\t - {}\n", parent->CommandPath(), Underscored(*parent),
                       parent->short_help);
    }
    for (Command* child : SortedChildren(*c)) {
      p += fmt::format("* [{}]({}.md)\t - {}\n", child->CommandPath(), Underscored(*child),
                       child->short_help);
    }
    // Has to match the link targets built above, or the links between pages break.
    pages[Underscored(*c) + ".md"] = p;
  }
  return pages;
}

ManHeader ManHeaderOf(const std::string& build_date, const std::string& version) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Expects YYYY-MM-DD: 2027-01-02 gives month 1, index (1 + 11) % 12 = 0 and the date "Jan 2027".
  // Text that is too short or has no number there makes substr or stoi throw.
  const int month = std::stoi(build_date.substr(5, 2));
  ManHeader header;
  header.date = std::string(kMonths[(month + 11) % 12]) + " " + build_date.substr(0, 4);
  header.source = "orbelin " + version;
  header.manual = "orbelin Manual";
  return header;
}

bool WriteChanged(const std::string& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  const std::string current((std::istreambuf_iterator<char>(old)),
                            std::istreambuf_iterator<char>());
  // Reading through the buffer iterators leaves the stream's state alone, so old is false only
  // when the file could not be opened. Without that test an absent file would pass for an
  // up-to-date empty page.
  if (old && current == text) return true;
  old.close();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed here so that a failed write shows in the result instead of being lost in the
  // destructor.
  return static_cast<bool>(out.flush());
}

bool WritePages(const std::string& dir, const std::string& ext,
                const std::map<std::string, std::string>& pages, std::ostream& err) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // If the folder cannot be opened, ec makes this an empty range; the trouble then shows when the
  // first page is written.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // ext comes without its dot. Files with other extensions are left alone, so the folder may
    // hold more than generated pages.
    if (entry.path().extension() == "." + ext && pages.count(name) == 0) {
      fs::remove(entry.path(), ec);
    }
  }
  for (const auto& [name, text] : pages) {
    const std::string path = (fs::path(dir) / name).string();
    if (!WriteChanged(path, text)) {
      err << "cannot write " << path << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace cli
