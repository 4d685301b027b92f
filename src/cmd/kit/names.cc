#include "cmd/kit/names.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "orbelinsdk/call.h"
#include "text/controls.h"

namespace cmd {
namespace {

using Named = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// The word for a kind a name stands for; none for the kinds named by their ids alone (regions,
// types, operations) or not over gRPC.
const char* word(Ids kind) {
  switch (kind) {
    case Ids::Instance:
      return "instance";
    case Ids::Volume:
      return "volume";
    case Ids::Snapshot:
      return "snapshot";
    case Ids::BackupPolicy:
      return "backup policy";
    case Ids::Image:
      return "image";
    case Ids::SshKey:
      return "ssh key";
    case Ids::Firewall:
      return "firewall";
    case Ids::FloatingIp:
      return "floating IP";
    default:
      return nullptr;
  }
}

// Where a command takes a name: its first argument, or a flag.
struct Place {
  Ids kind;
  bool first_arg = false;
  cli::Flag* flag = nullptr;
};

// Replaces each value of places that is no id of its kind but the name of one resource by its
// id; whether any was replaced. Throws for a name two resources have.
bool resolve(const ClientCall& c, const std::vector<Place>& places,
             std::vector<std::string>& args) {
  std::map<Ids, Named> lists;
  bool replaced = false;
  for (const Place& p : places) {
    std::vector<std::string*> values;
    if (p.first_arg) {
      if (!args.empty()) values.push_back(&args[0]);
    } else if (p.flag->changed) {
      values = p.flag->value->Texts();
    }
    for (std::string* v : values) {
      if (v->empty()) continue;
      if (word(p.kind) == nullptr) break;
      auto it = lists.find(p.kind);
      if (it == lists.end()) it = lists.emplace(p.kind, *listNamed(c, p.kind, false)).first;
      std::vector<std::string> ids;
      bool is_id = false;
      for (const auto& [id, name] : it->second) {
        is_id = is_id || id == *v;
        if (name == *v) ids.push_back(id);
      }
      if (is_id || ids.empty()) continue;
      if (ids.size() > 1) {
        std::string list;
        for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
        throw orbelin::Error(fmt::format("{} {} names {} of them ({}); give one of its ids",
                                         word(p.kind), text::EscapeControls(*v), ids.size(),
                                         text::EscapeControls(list)));
      }
      *v = ids[0];
      replaced = true;
    }
  }
  return replaced;
}

void takeNames(App& app, cli::Command& cmd, std::vector<Place> places) {
  if (places.empty() || !cmd.Runnable()) return;
  cmd.run = [&app, places = std::move(places), run = std::move(cmd.run)](cli::Command& self,
                                                                         const Args& args) {
    const size_t writes = writesMade();
    try {
      run(self, args);
      return;
    } catch (const orbelin::Error& e) {
      if (orbelinsdk::StatusCodeOf(e) != grpc::StatusCode::NOT_FOUND || writesMade() != writes) {
        throw;
      }
      Args again = args;
      bool replaced = false;
      try {
        replaced = resolve(app.clientFor(self), places, again);
      } catch (const orbelin::Error& lookup) {
        // A name two resources share is the answer; a list that failed is not: the first
        // refusal stands.
        if (orbelinsdk::StatusCodeOf(lookup)) throw e;
        throw;
      }
      if (!replaced) throw;
      run(self, again);
    }
  };
}

}  // namespace

void acceptNames(App& app, cli::Command& root,
                 const std::map<const cli::Command*, Ids>& group_ids) {
  for (const auto& group : root.Commands()) {
    if (group->Name() == "admin") continue;  // operators' ids name catalog rows
    for (const auto& cmd : group->Commands()) {
      std::vector<Place> places;
      if (auto kind = firstArgNames(*group, *cmd, group_ids)) places.push_back({*kind, true});
      for (const auto& [name, kind] : flagNames()) {
        cli::Flag* f = cmd->Flags().Lookup(name);
        if (f == nullptr) continue;
        const std::string type = f->value->Type();
        if (type == "string" || type == "stringArray" || type == "strings") {
          places.push_back({kind, false, f});
        }
      }
      takeNames(app, *cmd, std::move(places));
    }
  }
}

}  // namespace cmd
