// The app group: the app tree, create, update, delete, move resources, choose the current app.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "cliconf/tokens.h"
#include "cmd/app_tree.h"
#include "cmd/kit/verbs.h"
#include "orbelin/v1/iam.grpc.pb.h"
#include "text/quote.h"
#include "text/strings.h"

namespace cmd {

using namespace orbelin::v1;
using Iam = IamService::Stub;
using ApiApp = orbelin::v1::App;  // cmd::App is the command context

// Builds the commands that inspect and change apps, and flattens parent links into an indented
// tree. A maker function declares flags, keeps pointers to their values, and supplies onCall,
// onConfirm or its own run with the request to send and the text to print; appCmd collects the
// results. appTreeRows feeds both the text and the JSON form of the list, so the two agree in
// order and depth. The stored current app links two commands: use writes it and list marks it.
// Lambdas that capture the App hold it by reference, so it must outlive the commands.
std::vector<appRow> appTreeRows(const google::protobuf::RepeatedPtrField<ApiApp>& apps) {
  std::set<std::string> ids;
  for (const ApiApp& a : apps) ids.insert(a.id());
  std::vector<const ApiApp*> roots;
  std::map<std::string, std::vector<const ApiApp*>> children;
  for (const ApiApp& a : apps) {
    const std::string& p = a.parent_id();
    // An app whose parent is absent from the answer would hang under an id the walk can't reach
    // and drop out of the output, and so would an app that is its own parent. Both become roots
    // instead.
    if (!p.empty() && ids.count(p) != 0 && p != a.id()) {
      children[p].push_back(&a);
    } else {
      roots.push_back(&a);
    }
  }
  std::vector<appRow> rows;
  std::set<std::string> emitted;
  // Iterative walk: a hostile answer can nest deeper than the stack would allow.
  struct Frame {
    std::vector<const ApiApp*> list;
    size_t next;
    int depth;
  };
  // Takes the list by value, so only a copy is sorted. The stable sort leaves apps with equal
  // names in the order the API gave.
  const auto sorted = [](std::vector<const ApiApp*> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ApiApp* a, const ApiApp* b) { return a->name() < b->name(); });
    return list;
  };
  std::vector<Frame> stack;
  // Given b and a without parents and c below a, the walk starts with [a, b] at depth 0, emits a,
  // pushes [c] at depth 1, emits c, pops that frame and goes on to b. The rows are a 0, c 1, b 0.
  stack.push_back(Frame{sorted(roots), 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.list.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before the children are pushed, so the walk resumes at the following sibling
    // once their frame is popped.
    const ApiApp* a = f.list[f.next++];
    // A repeated id is skipped, as its children already hang under its first appearance. This also
    // ends loops that duplicates make reachable: if x appears once as a root and once below its
    // own child y, the second x stops here.
    if (!emitted.insert(a->id()).second) continue;
    rows.push_back(appRow{a, f.depth});
    const int depth = f.depth + 1;
    auto it = children.find(a->id());
    // f refers into stack, and push_back may move the frames elsewhere, so f must not be used
    // after this line.
    if (it != children.end()) stack.push_back(Frame{sorted(it->second), 0, depth});
  }
  return rows;
}

namespace {

std::unique_ptr<Command> appListCmd(App& app) {
  auto list = newCmd("list", "List apps as a tree");
  list->example = R"(  orbelin app list)";
  app.appless_commands.insert(list.get());
  {
    // The flag call gives a pointer, and the [=] lambda below copies that pointer, not the text.
    // The value is read when the request is built; dereferencing it here would freeze the default.
    auto* tenant = list->Flags().String("tenant", "", "only apps of this tenant");
    onCall(
        app, *list, &Iam::ListApps,
        [=](const Args&) {
          ListAppsRequest r;
          r.set_org(*tenant);
          return r;
        },
        [&app](const ListAppsResponse& r) {
          // The marker is the stored current app, never --app.
          const std::string current = cliconf::Load().App;
          for (const appRow& row : appTreeRows(r.apps())) {
            std::string indent;
            for (int i = 0; i < row.depth; ++i) indent += "  ";
            app.out << fmt::format("{} {}{}  {}\n", row.app->id() == current ? "*" : " ", indent,
                                   row.app->name(), row.app->id());
          }
        },
        [](const ListAppsResponse& r, Fields fields) {
          // The tree in the order it prints, each app with its depth.
          std::string out = "[";
          for (const appRow& row : appTreeRows(r.apps())) {
            // depth is spliced into the object's text, so messageJSON must end in the closing
            // brace with nothing after it. {"id":"app_2"} becomes {"id":"app_2","depth":1}, and
            // when the chosen fields leave just {}, the result is {"depth":1} without a stray
            // comma.
            std::string item = messageJSON(*row.app, fields);
            item.pop_back();  // the closing brace
            out += (out.size() > 1 ? "," : "") + item + (item.size() > 1 ? "," : "") +
                   fmt::format("\"depth\":{}}}", row.depth);
          }
          return out + "]\n";
        });
  }
  return list;
}

std::unique_ptr<Command> appGetCmd(App& app) {
  auto get = newCmd("get <id>", "Show an app", ExactArgs(1));
  get->example = R"(  orbelin app get app_default)";
  onCall(app, *get, &Iam::GetApp, idFromArg<GetAppRequest>,
         [&app](const orbelin::v1::App& a, const Rows& rows) {
           Table w(app.out, rows);
           w << fmt::format(
               "id\t{}\nname\t{}\ntenant\t{}\nparent\t{}\ndescription\t{}\n"
               "template\t{}\ncreated\t{}\n",
               a.id(), a.name(), a.org(), dash(a.parent_id()), dash(a.description()),
               dash(a.template_id()), timestampText(a.created_at()));
           w.Flush();
         });
  return get;
}

// Who holds which role in an app (the scope of the membership).
std::unique_ptr<Command> appMembersCmd(App& app) {
  auto members =
      newCmd("members <app-id>", "List the members of an app and their roles", ExactArgs(1));
  members->example = R"(  orbelin app members app_default)";
  onCall(
      app, *members, &Iam::ListMembers,
      [](const Args& a) {
        ListMembersRequest r;
        r.set_scope(a[0]);
        return r;
      },
      [&app](const ListMembersResponse& r, const Rows& rows) {
        printTable(app.out, rows, "PRINCIPAL\tROLE\tSCOPE\n", r.members(), [](const Member& m) {
          return fmt::format("{}\t{}\t{}\n", m.principal(), m.role(), m.scope());
        });
      });
  return members;
}

std::unique_ptr<Command> appRolesCmd(App& app) {
  auto roles = newCmd("roles", "List the roles and their permissions");
  roles->example = R"(  orbelin app roles)";
  onCall(app, *roles, &Iam::ListRoles, noFields<ListRolesRequest>,
         [&app](const ListRolesResponse& r, const Rows& rows) {
           printTable(app.out, rows, "ID\tNAME\tBUILTIN\tPERMISSIONS\n", r.roles(),
                      [](const Role& role) {
                        std::string permissions;
                        for (const std::string& p : role.permissions()) {
                          // The comma goes before each permission but the first, so a role with
                          // two prints "instance.create,instance.delete" and a role with none
                          // hands dash an empty string.
                          permissions += (permissions.empty() ? "" : ",") + p;
                        }
                        return fmt::format("{}\t{}\t{}\t{}\n", role.id(), role.name(),
                                           yesNo(role.builtin()), dash(permissions));
                      });
         });
  return roles;
}

// A question, not a failure: "denied" exits 0 too; scripts read -o json's "allowed".
std::unique_ptr<Command> appCanCmd(App& app) {
  auto can = newCmd("can <permission>", "Check whether you (or --principal) hold a permission",
                    ExactArgs(1));
  can->example =
      R"(  orbelin app can instance.create
  # In another app
  orbelin app can instance.delete --scope app_staging)";
  {
    auto* principal = can->Flags().String("principal", "", "principal to check (default: you)");
    auto* scope =
        can->Flags().String("scope", "", "app id to check in (default: the app in force)");
    onCall(
        app, *can, &Iam::CheckPermission,
        [=](const Args& a) {
          CheckPermissionRequest r;
          r.set_permission(a[0]);
          // Without their flags, principal and scope are sent as empty strings; the defaults named
          // in the help are not filled in here.
          r.set_principal(*principal);
          r.set_scope(*scope);
          return r;
        },
        [&app](const CheckPermissionResponse& r) {
          app.out << (r.allowed() ? "allowed" : "denied")
                  << (r.reason().empty() ? "" : ": " + r.reason()) << "\n";
        });
  }
  return can;
}

std::unique_ptr<Command> appCreateCmd(App& app) {
  auto create = newCmd("create <name>", "Create an app", ExactArgs(1));
  create->example = R"(  orbelin app create preview --parent app_default)";
  {
    auto& f = create->Flags();
    auto* parent = f.String("parent", "", "the app to create it below");
    auto* description = f.String("description", "", "description");
    auto* template_id = f.String("template", "", "template whose services start in the app");
    auto* attach = f.StringSlice("attach", {}, "resource ids to move into the new app");
    auto* tenant = f.String("tenant", "", "tenant (default: the current app's)");
    onCall(
        app, *create, &Iam::CreateApp,
        [=](const Args& a) {
          CreateAppRequest r;
          // Flags that were not given travel as empty strings, unlike in update, which leaves them
          // out of the request.
          r.set_org(*tenant);
          r.set_name(a[0]);
          r.set_parent_id(*parent);
          r.set_description(*description);
          for (const auto& id : *attach) r.add_attach_ids(id);
          r.set_template_id(*template_id);
          return r;
        },
        [&app](const CreateAppResponse& r) {
          app.out << fmt::format("app {} ({})\n", r.app().id(), r.app().name());
          // Prints the operations with the state they had in the response; nothing in this printer
          // waits for them to finish.
          printLines(app.out, r.operations(), [](const Operation& op) {
            return fmt::format("operation {} ({}) resource={} {}\n", op.id(),
                               EnumName<OperationState>(op.state()), op.resource_id(),
                               op.message());
          });
        });
  }
  return create;
}

std::unique_ptr<Command> appUpdateCmd(App& app) {
  auto update = newCmd("update <id>", "Rename, describe or move an app", ExactArgs(1));
  update->example = R"(  orbelin app update app_staging --description "pre-production")";
  {
    auto& f = update->Flags();
    auto* name = f.String("name", "", "new name");
    auto* description = f.String("description", "", "new description");
    auto* parent = f.String("parent", "", "move below this app");
    auto* top = f.Bool("top", false, "move to the top level");
    // Only the fields whose flags were given are sent, as present (possibly empty) values; the
    // checks come before any connection.
    update->run = [=, &app](Command& cmd, const Args& a) {
      UpdateAppRequest req;
      req.set_id(a[0]);
      // Changed tells --description "" from no flag at all. Testing the value for emptiness
      // instead would make it impossible to send an empty description.
      if (cmd.Changed("name")) req.set_name(*name);
      if (cmd.Changed("description")) req.set_description(*description);
      // Tests the value of --top, not its presence: --top=false --parent app_1 passes and asks for
      // a move below app_1.
      if (*top && cmd.Changed("parent")) {
        throw orbelin::Error("--parent and --top cannot be combined");
      }
      if (*top) {
        // Setting the empty string marks parent_id as present, which is how the top level is asked
        // for and what lets --top alone pass the check below. --parent "" yields the same request.
        req.set_parent_id("");
      } else if (cmd.Changed("parent")) {
        req.set_parent_id(*parent);
      }
      if (!req.has_name() && !req.has_description() && !req.has_parent_id()) {
        throw orbelin::Error("nothing to change: pass --name, --description, --parent or --top");
      }
      // Fetched before the app is changed, so if reading the format throws, no update has been
      // sent.
      const Output& format = app.format();
      ClientCall c = app.client();
      const ApiApp got = c.call(&Iam::UpdateApp, req);
      format.print(
          app.out, [&](Fields fields) { return jsonDocument(got, fields); },
          [&] {
            app.out << fmt::format("app {} ({}) parent={}\n", got.id(), got.name(),
                                   got.parent_id());
          });
    };
  }
  return update;
}

std::unique_ptr<Command> appDeleteCmd(App& app) {
  auto del = newCmd("delete <id>", "Delete an empty app", ExactArgs(1));
  del->example = R"(  orbelin app delete app_1 --yes)";
  onConfirm(app, *del, &Iam::DeleteApp, idFromArg<DeleteAppRequest>,
            [](const Args& a) { return fmt::format("deleted {}\n", a[0]); });
  askFirst(app, *del, "Delete app", nameOf(&Iam::GetApp));
  return del;
}

std::unique_ptr<Command> appMoveCmd(App& app) {
  auto move = newCmd("move-resources <app-id> <resource-id>...", "Move resources into an app",
                     cli::MinimumNArgs(2));
  move->example =
      R"(  orbelin app move-resources app_staging fip-1
  # And back
  orbelin --app app_staging app move-resources app_default fip-1)";
  onCall(
      app, *move, &Iam::MoveResources,
      [](const Args& a) {
        MoveResourcesRequest r;
        r.set_app_id(a[0]);
        // Starts at 1 because a[0] is the app; MinimumNArgs(2) ensures at least one resource id
        // follows. Ids go out in the order typed, repeats included.
        for (size_t i = 1; i < a.size(); ++i) r.add_resource_ids(a[i]);
        return r;
      },
      [&app](const MoveResourcesResponse& r) {
        std::string moved;
        // Reports the ids from the response rather than the arguments, so a resource the server
        // left out isn't claimed as moved.
        for (int i = 0; i < r.moved_size(); ++i) moved += (i > 0 ? " " : "") + r.moved(i);
        app.out << fmt::format("moved {}\n", moved);
      });
  return move;
}

// The app is looked up first (one ListApps call), by id or by name, and its id is stored:
// a value that names no app, or several, changes nothing.
std::unique_ptr<Command> appUseCmd(App& app) {
  auto use = newCmd("use <id|name>", "Act in this app from now on", ExactArgs(1));
  use->example = R"(  orbelin app use app_default)";
  app.appless_commands.insert(use.get());
  use->run = [&app](Command& self, const Args& a) {
    const Output& format = app.format();
    ClientCall c = app.clientFor(self);
    const ListAppsResponse listed = c.call(&Iam::ListApps, ListAppsRequest());
    std::vector<const orbelin::v1::App*> found;
    for (const auto& candidate : listed.apps()) {
      // An id match comes first: if one app has the id web and another the name web, the former is
      // chosen. Assigning instead of appending keeps a single entry. The pointers refer into
      // listed, which has to live until the id is copied.
      if (candidate.id() == a[0]) found = {&candidate};
    }
    if (found.empty()) {
      for (const auto& candidate : listed.apps()) {
        if (candidate.name() == a[0]) found.push_back(&candidate);
      }
    }
    // With two apps called web, the error lists both ids and the stored app stays as it was.
    if (found.size() > 1) {
      std::string ids;
      for (const auto* f : found) ids += "\n\t" + f->id();
      throw orbelin::Error(fmt::format("{} names {} apps; give one of their ids:{}",
                                       text::Quote(a[0]), found.size(), ids));
    }
    if (found.empty()) {
      std::vector<std::string> names;
      for (const auto& candidate : listed.apps()) {
        names.push_back(candidate.id());
        names.push_back(candidate.name());
      }
      throw orbelin::Error(fmt::format("no app {} is open to you{}", text::Quote(a[0]),
                                       text::Suggestions(a[0], names)));
    }
    // Reached with exactly one match. The id is stored even if a name was typed, because the list
    // command compares the stored value with app ids.
    const std::string id = found.front()->id();
    cliconf::Update([&id](cliconf::Config& cfg) { cfg.App = id; });
    format.print(
        app.out, [&] { return confirmationJSON("app " + id); },
        [&] { app.out << fmt::format("now acting in {}\n", id); });
  };
  return use;
}

}  // namespace

std::unique_ptr<Command> appCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // newGroup gets the commands in this order. The braces need one pointer type, so a new maker
  // must also take App& and return a unique_ptr to Command.
  for (const auto make : {&appListCmd, &appGetCmd, &appMembersCmd, &appRolesCmd, &appCanCmd,
                          &appCreateCmd, &appUpdateCmd, &appDeleteCmd, &appMoveCmd, &appUseCmd}) {
    cmds.push_back(make(app));
  }
  return newGroup("app", "Manage apps, which group resources and nest", {"apps"}, std::move(cmds));
}

}  // namespace cmd
