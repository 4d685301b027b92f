// The tenant group: the tenants the user can open, and renaming one, over the REST API.
#include <fmt/format.h>

#include "cmd/kit/app.h"
#include "cmd/kit/rest_verbs.h"
#include "cmd/kit/verbs.h"
#include "orbelin/v1/iam.grpc.pb.h"
#include "text/json.h"
#include "text/strings.h"
#include "text/tabwriter.h"

namespace cmd {

using Args = std::vector<std::string>;

// The handlers below run after this function has returned, so limit is captured by value, while
// app is captured by reference and must outlive the commands.
std::unique_ptr<Command> tenantCmd(App& app) {
  auto list = newCmd("list", "List the tenants you can open", cli::NoArgs());
  list->example = R"(  orbelin tenant list)";

  const ListLimit limit = addLimitFlag(*list);
  onREST(
      app, *list,
      [limit](RESTCall& c, const Args&) {
        const int64_t most = limit.Value();
        wire::Me me = c.client->Me(c.ctx);
        // Cut before either output form is made, so JSON and table show the same tenants. With a
        // limit of 2 and five tenants the first two stay; 0 or less keeps the whole list. If the
        // current tenant is beyond the cut, no row is marked as current. The cast avoids comparing
        // a signed limit with an unsigned size.
        if (most > 0 && static_cast<int64_t>(me.Tenants.size()) > most) me.Tenants.resize(most);
        return me;
      },
      [](const wire::Me& me) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& t : me.Tenants) {
          nlohmann::ordered_json row = wire::ToJSON(t);
          row["current"] = t.ID == me.Tenant;  // the "*" of the table
          list.push_back(std::move(row));
        }
        return list;
      },
      [&app](const wire::Me& me, const Rows& rows) {
        Table w(app.out, rows, "\tID\tNAME\tKIND\tAPPS\n");
        for (const auto& t : me.Tenants) {
          w << fmt::format("{}\t{}\t{}\t{}\t{}\n", t.ID == me.Tenant ? "*" : "", t.ID, t.Name,
                           t.Kind, t.Apps.size());
        }
        w.Flush();
      });

  auto rename = newCmd("rename <tenant-id> <name>", "Rename a tenant", cli::ExactArgs(2));
  rename->example = R"(  orbelin tenant rename t_demo "Demo Ltd")";
  rename->long_help =
      "Changes the name people see. Sign-in addresses use the tenant id, so they keep working.";

  rename->run = [&app](Command&, const Args& args) {
    // Trimmed before the test, so a name of blanks is refused here and no request is sent; " Demo
    // " is sent as "Demo".
    const std::string name = text::TrimSpace(args[1]);
    if (name.empty()) throw orbelin::Error("the name is empty");
    const Output& format = app.format();
    RESTCall c = app.restCall();
    const wire::Tenant t = c.client->RenameTenant(c.ctx, args[0], name);
    // Both forms print the tenant from the reply, not the arguments, so the user sees the name the
    // service answered with.
    format.print(
        app.out, [&] { return text::JSONDocument(wire::ToJSON(t)); },
        [&] { app.out << fmt::format("tenant {} is now {}\n", t.ID, t.Name); });
  };

  // The organisations the API knows you in (the tenants' ids as the contract names them),
  // which `tenant list` does not show when you hold no app in one.
  auto orgs = newCmd("organizations", "List the organizations of the API you belong to");
  orgs->example = R"(  orbelin tenant organizations)";
  orgs->aliases = {"orgs"};
  onCall(app, *orgs, &orbelin::v1::IamService::Stub::ListOrganizations,
         noFields<orbelin::v1::ListOrganizationsRequest>,
         [&app](const orbelin::v1::ListOrganizationsResponse& r, const Rows& rows) {
           printLines(app.out, r.organizations(), [&rows](const orbelin::v1::Organization& o) {
             return rows.wordsLine(o.id(), {o.name()});
           });
         });

  std::vector<std::unique_ptr<Command>> cmds;
  // Goes through pointers because an initializer list would have to copy its elements, and a
  // unique_ptr cannot be copied. The three locals are null afterwards, so finish setting up a
  // command before this loop.
  for (auto* c : {&list, &rename, &orgs}) cmds.push_back(std::move(*c));
  return newGroup("tenant", "List and rename tenants", {"tenants"}, std::move(cmds));
}

}  // namespace cmd
