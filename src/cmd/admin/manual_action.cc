// admin manual-action: the operators' queue of provider actions that have no API.
#include <map>

#include "cmd/admin/admin.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;

// Builds the command group for working through manual actions, where each subcommand turns its
// argument and flags into one Admin request and prints what comes back. Flag values are reached
// through pointers: the lambdas copy the pointer and read the string only when the command runs.
// Most subcommands give a request builder and a printer to a shared helper. Resolve sets its own
// run function instead, because its key=value pairs must go through parseKeyValues before a client
// is created.
std::map<std::string, std::string> parseKeyValues(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& kv : values) {
    // Only the first '=' splits, so a value may hold more of them: a=b=c gives key a and value
    // b=c.
    const size_t eq = kv.find('=');
    // eq == 0 is an empty key, as in =x, and is refused. An empty value, as in a=, passes and is
    // stored as an empty string.
    if (eq == std::string::npos || eq == 0) {
      throw orbelin::Error(fmt::format("--param {} is not key=value", text::Quote(kv)));
    }
    out[kv.substr(0, eq)] = kv.substr(eq + 1);  // the last one wins
  }
  return out;
}

// The commands keep a reference to app, so it must outlive them. Each one is set up in full before
// it is moved into cmds, since its local pointer is null afterwards.
std::unique_ptr<Command> adminManualActionCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List manual actions");
  {
    auto* provider = list->Flags().String("provider", "", "filter by provider");
    auto* status = list->Flags().String("status", "", "filter by status");
    admin::listTable(
        app, *list, &Admin::ListManualActions,
        [=](const Args&) {
          ListManualActionsRequest r;
          r.set_provider(*provider);
          r.set_status(*status);
          return r;
        },
        "ID\tPROVIDER\tRESOURCE\tACTION\tSTATUS\tHELD BY\tREASON\n",
        [](const ListManualActionsResponse& r) -> const auto& { return r.actions(); },
        [](const ManualAction& m) {
          // One cell per header column, seven in all: resource type and id share the RESOURCE
          // cell, joined by a slash.
          return fmt::format("{}\t{}\t{}/{}\t{}\t{}\t{}\t{}\n", m.id(), m.provider(),
                             m.resource_type(), m.resource_id(), m.action(), m.status(),
                             dash(m.claimed_by()), m.reason());
        });
  }
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show one manual action with its parameters", ExactArgs(1));
  onCall(app, *get, &Admin::GetManualAction, idFromArg<GetManualActionRequest>,
         [&app](const ManualAction& m, const Rows& rows) {
           Table w(app.out, rows);
           w << fmt::format(
               "id\t{}\nprovider\t{}\nresource\t{}/{}\naction\t{}\nstatus\t{}\nreason\t{}\n",
               m.id(), m.provider(), m.resource_type(), m.resource_id(), m.action(), m.status(),
               m.reason());
           // The optional lines are left out when empty, so the number of lines differs from
           // action to action.
           if (!m.instructions().empty()) w << fmt::format("instructions\t{}\n", m.instructions());
           if (!m.claimed_by().empty()) w << fmt::format("held by\t{}\n", m.claimed_by());
           // Protobuf gives map entries no fixed order, so the param lines may come in a different
           // order on another run.
           for (const auto& [key, value] : m.params()) {
             w << fmt::format("param.{}\t{}\n", key, value);
           }
           w.Flush();
         });
  cmds.push_back(std::move(get));

  auto claim = newCmd(
      "claim <id>", "Take a manual action, so nobody else works it at the same time", ExactArgs(1));
  {
    auto* notes = claim->Flags().String("notes", "", "what you are about to do");
    onCall(
        app, *claim, &Admin::ClaimManualAction,
        [=](const Args& a) {
          ClaimManualActionRequest r;
          r.set_id(a[0]);
          r.set_notes(*notes);
          return r;
        },
        [&app](const ManualAction& m) {
          app.out << fmt::format("{} -> {} ({})\n", m.id(), m.status(), m.claimed_by());
        });
  }
  cmds.push_back(std::move(claim));

  auto resolve = newCmd("resolve <id>", "Resolve (optionally adopt) a manual action", ExactArgs(1));
  {
    auto& f = resolve->Flags();
    auto* provider_id = f.String("provider-id", "", "adopt: provider-side id to attach");
    auto* notes = f.String("notes", "", "resolution notes");
    auto* params = f.StringArray("param", {},
                                 "key=value the operator is reporting back (repeatable), e.g. "
                                 "--param instanceType=c1.large");
    // The parameters are checked before any connection, so a typo shows even when signed out.
    resolve->run = [=, &app](Command&, const Args& a) {
      const auto parsed = parseKeyValues(*params);
      // Taken before the client, so that an --output it refuses stops the command before anything
      // is resolved.
      const Output& format = app.format();
      ClientCall c = app.client();
      ResolveManualActionRequest r;
      r.set_id(a[0]);
      r.set_provider_id(*provider_id);
      r.set_notes(*notes);
      // parsed already holds one value per key, so no entry is overwritten here.
      for (const auto& [key, value] : parsed) (*r.mutable_params())[key] = value;
      const ManualAction m = c.call(&Admin::ResolveManualAction, r);
      // Both forms are built from the answer m, so the status shown is the one the server
      // returned.
      format.print(
          app.out, [&](Fields fields) { return jsonDocument(m, fields); },
          [&] { app.out << fmt::format("{} -> {}\n", m.id(), m.status()); });
    };
  }
  cmds.push_back(std::move(resolve));

  // Cancelling never sends notes.
  auto cancel = newCmd("cancel <id>", "Cancel a manual action", ExactArgs(1));
  onCall(
      app, *cancel, &Admin::CancelManualAction, idFromArg<CancelManualActionRequest>,
      [&app](const ManualAction& m) { app.out << fmt::format("{} -> {}\n", m.id(), m.status()); });
  cmds.push_back(std::move(cancel));

  return newGroup("manual-action", "Operator queue for provider actions with no API",
                  {"manual-actions", "ma"}, std::move(cmds));
}

}  // namespace cmd
