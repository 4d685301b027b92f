/*
 * Keeps a plan as JSON and later tells whether it still fits what the service holds. readDigests
 * turns the resources that concern a stack file into digests, savedPlanJSON writes them with the
 * plan's other fields, readSavedPlan checks and loads that text, and movedSince compares the
 * loaded plan with a fresh one. The writer and the reader must agree on field names, types and the
 * format string. readDigests and the reader must also build the same "kind id" keys, since
 * movedSince pairs entries by key.
 */
#include "cmd/stack_saved.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "text/controls.h"
#include "text/json.h"

namespace cmd {
namespace {

constexpr const char* kFormat = "orbelin-stack-plan/1";
// In bytes: 16 << 20 is 16777216. The error text in readSavedPlan spells the limit out as 16 MiB,
// so change both together.
constexpr size_t kMaxPlanFile = 16 << 20;

// A record's bytes with map entries in key order, so that one record always digests alike.
template <typename M>
std::string Digest(M m) {
  m.clear_updated_at();  // touched by reads of some services; nothing a plan compares
  std::string bytes;
  {
    // The inner scope matters: the coded stream gives back its unused buffer when it is destroyed,
    // so bytes has its true length once both streams are gone. Hashing earlier could take in stray
    // bytes at the end.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return sha256Hex(bytes);
}

// Adds to out the records of one kind that have a declared name or carry the stack's mark. Both
// tests are needed: with web-1 declared, an unmarked instance of that name counts, and so does a
// marked one whose name the file no longer declares. The id in the key keeps two records of one
// name apart.
template <typename M, typename Declared>
void Concerned(const std::vector<M>& items, const std::vector<Declared>& declared,
               const std::string& stack, const char* kind,
               std::map<std::string, SavedPlan::Read>& out) {
  std::set<std::string> names;
  for (const Declared& d : declared) names.insert(d.name);
  for (const M& m : items) {
    if (!stack::Carries(m, stack) && !names.count(m.name())) continue;
    out[std::string(kind) + " " + m.id()] = {kind, m.name(), m.id(), Digest(m)};
  }
}

}  // namespace

std::string sha256Hex(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned, as a negative char would index before the start of hex. Byte 0xaf
  // gives "a" (0xaf >> 4 is 10), then "f" (0xaf & 15 is 15).
  for (unsigned char c : crypto::SHA256(text)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::map<std::string, SavedPlan::Read> readDigests(const stack::File& f, const stack::State& s) {
  std::map<std::string, SavedPlan::Read> out;
  Concerned(s.ssh_keys, f.ssh_keys, f.name, "ssh key", out);
  Concerned(s.firewalls, f.firewalls, f.name, "firewall", out);
  Concerned(s.volumes, f.volumes, f.name, "volume", out);
  Concerned(s.instances, f.instances, f.name, "instance", out);
  Concerned(s.floating_ips, f.floating_ips, f.name, "floating IP", out);
  return out;
}

std::string savedPlanJSON(const SavedPlan& p) {
  // Starts as an empty array so that a plan that read nothing is written as [], which
  // readSavedPlan accepts, and not as null, which it refuses.
  nlohmann::ordered_json read = nlohmann::ordered_json::array();
  for (const auto& [key, r] : p.read) {
    read.push_back({{"kind", r.kind}, {"name", r.name}, {"id", r.id}, {"digest", r.digest}});
  }
  nlohmann::ordered_json doc = {
      {"format", kFormat},
      {"stack", p.stack},
      {"file", p.file},
      {"fileSha256", p.file_sha256},
      {"profile", p.profile},
      {"grpc", p.grpc},
      {"rest", p.rest},
      {"app", p.app},
      {"options",
       {{"prune", p.options.prune}, {"adopt", p.options.adopt}, {"replace", p.options.replace}}},
      {"vars", p.vars},
      {"changes", p.lines},
      {"read", read}};
  return text::JSONDocument(doc);
}

SavedPlan readSavedPlan(const std::string& path) {
  const auto bad = [&](const std::string& why) {
    return orbelin::Error(fmt::format("{}: not a saved plan: {}", path, why));
  };
  const std::string text =
      orbelin::ReadFile(path, kMaxPlanFile, path + " is larger than 16 MiB", true);
  nlohmann::json doc;
  try {
    doc = text::ParseJSON(text);
  } catch (const orbelin::Error& e) {
    throw bad(e.what());
  }
  if (!doc.is_object()) throw bad("not a JSON object");
  const auto str = [&](const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) throw bad(fmt::format("{} must be text", key));
    return it->get<std::string>();
  };
  // Checked before the other fields, so a file of another format is refused for its format and not
  // for a field it happens to lack.
  if (str("format") != kFormat) throw bad(fmt::format("format is not {}", kFormat));
  SavedPlan p;
  p.stack = str("stack");
  p.file = str("file");
  p.file_sha256 = str("fileSha256");
  p.profile = str("profile");
  p.grpc = str("grpc");
  p.rest = str("rest");
  p.app = str("app");
  const auto options = doc.find("options");
  if (options == doc.end() || !options->is_object()) throw bad("options must be an object");
  // A missing option is refused rather than taken as false, so a loaded plan has the options its
  // file states.
  const auto flag = [&](const char* key) {
    const auto it = options->find(key);
    if (it == options->end() || !it->is_boolean()) throw bad(fmt::format("options.{}", key));
    return it->get<bool>();
  };
  p.options = {.prune = flag("prune"), .adopt = flag("adopt"), .replace = flag("replace")};
  // A plan saved before stacks had variables holds none.
  if (const auto vars = doc.find("vars"); vars != doc.end()) {
    if (!vars->is_object()) throw bad("vars must be an object");
    for (const auto& [name, value] : vars->items()) {
      if (!value.is_string()) throw bad(fmt::format("vars.{} must be text", name));
      p.vars[name] = value.get<std::string>();
    }
  }
  const auto changes = doc.find("changes");
  if (changes == doc.end() || !changes->is_array()) throw bad("changes must be a list");
  for (const auto& line : *changes) {
    if (!line.is_string()) throw bad("changes must be a list of text");
    p.lines.push_back(line.get<std::string>());
  }
  const auto read = doc.find("read");
  if (read == doc.end() || !read->is_array()) throw bad("read must be a list");
  for (const auto& r : *read) {
    if (!r.is_object()) throw bad("read must be a list of objects");
    SavedPlan::Read one;
    for (auto [field, key] : {std::pair{&one.kind, "kind"}, std::pair{&one.name, "name"},
                              std::pair{&one.id, "id"}, std::pair{&one.digest, "digest"}}) {
      const auto it = r.find(key);
      if (it == r.end() || !it->is_string()) throw bad(fmt::format("read[].{} must be text", key));
      *field = it->get<std::string>();
    }
    // The same key that Concerned builds: "instance" and "i-3" give "instance i-3". A second entry
    // with the same kind and id replaces the first.
    p.read[one.kind + " " + one.id] = one;
  }
  return p;
}

std::vector<std::string> movedSince(const SavedPlan& saved, const SavedPlan& now) {
  std::vector<std::string> out;
  // Names and paths may hold line breaks or control characters; escaped, they cannot split one
  // message into two.
  const auto shown = [](const std::string& s) {
    return text::EscapeControls(text::EscapeLineBreaks(s));
  };
  if (saved.stack != now.stack) {
    out.push_back(fmt::format("the plan is of stack {}, the file of stack {}", shown(saved.stack),
                              shown(now.stack)));
  }
  if (saved.file_sha256 != now.file_sha256) {
    out.push_back(fmt::format("{} or a file it names changed since the plan", shown(saved.file)));
  }
  for (auto [what, a, b] : {std::tuple{"profile", &saved.profile, &now.profile},
                            std::tuple{"gRPC address", &saved.grpc, &now.grpc},
                            std::tuple{"REST address", &saved.rest, &now.rest},
                            std::tuple{"app", &saved.app, &now.app}}) {
    if (*a != *b) {
      out.push_back(
          fmt::format("the plan was made for {} {}, this is {}", what, shown(*a), shown(*b)));
    }
  }
  // Entries are matched by id, not name, so a resource deleted and made again under its old name
  // gives two lines: the old id is gone, the new id is new.
  for (const auto& [key, r] : saved.read) {
    const auto it = now.read.find(key);
    if (it == now.read.end()) {
      out.push_back(
          fmt::format("{} {} ({}) is gone since the plan", r.kind, shown(r.name), shown(r.id)));
    } else if (it->second.digest != r.digest) {
      out.push_back(
          fmt::format("{} {} ({}) changed since the plan", r.kind, shown(r.name), shown(r.id)));
    }
  }
  for (const auto& [key, r] : now.read) {
    if (!saved.read.count(key)) {
      out.push_back(
          fmt::format("{} {} ({}) is new since the plan", r.kind, shown(r.name), shown(r.id)));
    }
  }
  // The printed changes are compared last, and just when nothing else differs, since a line above
  // already gives a reason for them to differ.
  if (out.empty() && saved.lines != now.lines) out.push_back("the plan's changes differ now");
  return out;
}

}  // namespace cmd
