// admin migrate, drain-provider and migrations: moving resources between providers.
#include "cmd/admin/admin.h"
#include "orbelin/v1/migration.grpc.pb.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Migrations = MigrationService::Stub;

namespace {

// Builds the commands that move resources between providers and the read-only group that shows
// migration records. The two moving commands share one path: take the output format, create the
// client, apply the wait limit, send a single request, then pass the returned Operation to
// reportOperation along with the --wait choice. The per-kind calls differ only in their method, so
// this template fills the id and destination they have in common and deduces the request type from
// the method it is given.
template <typename Request>
Operation migrate(const ClientCall& c, Method<Migrations, Request, Operation> method,
                  const std::string& id, const std::string& to) {
  Request r;
  r.set_id(id);
  r.set_dest_provider(to);
  return c.call(method, r);
}

}  // namespace

std::unique_ptr<Command> adminMigrateCmd(App& app) {
  auto cmd = newCmd("migrate <kind> <id>",
                    "Migrate a resource (instance|volume|image|snapshot) to another provider",
                    ExactArgs(2));
  auto* to = cmd->Flags().String("to", "", "destination provider (required)");
  const WaitFlags flags = addWaitFlags(*cmd, "wait for the migration to finish");
  // Taken out of flags so that the run function can hand the plain choice to reportOperation,
  // while flags itself is still needed for Limit.
  bool* wait = flags.wait;
  cmd->run = [&app, to, flags, wait](Command& self, const Args& a) {
    // Checked before anything else: the parser does not know the flag as required.
    if (to->empty()) throw orbelin::Error("--to <provider> is required");
    const Output& format = app.format();
    ClientCall c = app.client();
    // Limit works on the client call, so it comes after app.client() and before the first request.
    flags.Limit(self, c);
    const std::string& kind = a[0];
    // Filled by exactly one branch below. The last branch throws, so an empty Operation never
    // reaches reportOperation.
    Operation op;
    // Kinds are compared exactly, upper and lower case included: Instance is an unknown kind. A
    // new kind needs a branch here and a place in both the usage text and the error text.
    if (kind == "instance") {
      op = migrate(c, &Migrations::MigrateInstance, a[1], *to);
    } else if (kind == "volume") {
      op = migrate(c, &Migrations::MigrateVolume, a[1], *to);
    } else if (kind == "image") {
      op = migrate(c, &Migrations::MigrateImage, a[1], *to);
    } else if (kind == "snapshot") {
      op = migrate(c, &Migrations::MigrateSnapshot, a[1], *to);
    } else {
      throw orbelin::Error(
          fmt::format("unknown kind {} (want instance|volume|image|snapshot)", text::Quote(kind)));
    }
    reportOperation(
        app, format, c, op,
        [&] {
          // For the arguments volume vol-1 with --to p2, an operation op-7 prints as: migration op
          // op-7 (volume vol-1 -> p2).
          app.out << fmt::format("migration op {} ({} {} -> {})\n", op.id(), kind, a[1], *to);
        },
        *wait);
  };
  return cmd;
}

std::unique_ptr<Command> adminDrainCmd(App& app) {
  auto cmd = newCmd("drain-provider <name>",
                    "Migrate all resources off a provider (provider retirement)", ExactArgs(1));
  auto& f = cmd->Flags();
  auto* to = f.String("to", "", "destination provider (default: orbelin default)");
  // Off by default, so source resources are deleted only when the operator asks for it.
  auto* decommission =
      f.Bool("decommission", false, "delete source resources after a successful move");
  const WaitFlags flags = addWaitFlags(*cmd, "wait for the drain to finish");
  bool* wait = flags.wait;
  cmd->run = [&app, to, decommission, flags, wait](Command& self, const Args& a) {
    const Output& format = app.format();
    ClientCall c = app.client();
    flags.Limit(self, c);
    DrainProviderRequest r;
    r.set_provider(a[0]);
    // Unlike migrate, --to may be left out here. The empty string is then sent as it is, and no
    // default name is filled in on this side.
    r.set_dest_provider(*to);
    r.set_decommission(*decommission);
    // One call covers the whole provider and gives one Operation, so there is no loop over
    // resources here.
    const Operation op = c.call(&Migrations::DrainProvider, r);
    reportOperation(
        app, format, c, op,
        [&] {
          // fmt writes the flag as a word: draining p1 to p2 with operation op-7 prints drain op
          // op-7 (p1 -> p2, decommission=false).
          app.out << fmt::format("drain op {} ({} -> {}, decommission={})\n", op.id(), a[0], *to,
                                 *decommission);
        },
        *wait);
  };
  return cmd;
}

std::unique_ptr<Command> adminMigrationsCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  auto list = newCmd("list", "List migrations");
  admin::listTable(
      app, *list, &Migrations::ListMigrations,
      admin::providerFilter<ListMigrationsRequest>(*list, "filter by provider (source or dest)"),
      "ID\tKIND\tSRC\tDEST\tSTATE\tMETHOD\tRESOURCE\tDEST_RESOURCE\n",
      [](const ListMigrationsResponse& r) -> const auto& { return r.migrations(); },
      [](const Migration& m) {
        // Eight cells, in the order of the header above. A column added to one must be added to
        // the other at the same place.
        return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", m.id(), m.kind(),
                           m.source_provider(), m.dest_provider(), m.state(), m.method(),
                           m.resource_id(), m.dest_resource_id());
      });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show one migration", ExactArgs(1));
  onCall(app, *get, &Migrations::GetMigration, idFromArg<GetMigrationRequest>,
         [&app](const Migration& m, const Rows& rows) {
           Table w(app.out, rows);
           // Labels and arguments pair up by position only, twelve of each, so both lists have to
           // change together.
           w << fmt::format(
               "id\t{}\nkind\t{}\nsource\t{}\ndest\t{}\nstate\t{}\nmethod\t{}\n"
               "resource\t{}\ndest resource\t{}\nformat\t{}\nbytes\t{}\n"
               "checksum\t{}\napp\t{}\n",
               m.id(), m.kind(), m.source_provider(), m.dest_provider(), m.state(), m.method(),
               m.resource_id(), dash(m.dest_resource_id()), dash(m.format()), m.bytes(),
               dash(m.checksum()), dash(m.app()));
           // Shown only when the migration carries an error text. It must come before Flush to be
           // part of the table.
           if (!m.error().empty()) w << fmt::format("error\t{}\n", m.error());
           w.Flush();
         });
  cmds.push_back(std::move(get));
  return newGroup("migrations", "List cross-provider migrations", {}, std::move(cmds));
}

}  // namespace cmd
