// The operation group: what every change started, looked up or waited for later.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/operations.grpc.pb.h"
#include "text/controls.h"

namespace cmd {

using namespace orbelin::v1;

// Builds the three subcommands. list and get each wrap one service call through onCall; wait has
// its own run function because it polls and may take several ids. The lambdas hold app by
// reference, so app must outlive the returned command.
std::unique_ptr<Command> operationCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // The app travels in the call metadata, not in the request.
  auto list = newCmd("list", "List operations");
  list->example =
      R"(  orbelin operation list
  # The ones still under way
  orbelin operation list --jq '.[] | select(.state != "OPERATION_STATE_DONE") | .id')";
  onCall(app, *list, &OperationService::Stub::ListOperations, noFields<ListOperationsRequest>,
         [&app](const ListOperationsResponse& r, const Rows& rows) {
           // EnumName prints a state that this build's contract does not know as its number
           // instead of failing.
           printLines(app.out, r.operations(), [&rows](const Operation& o) {
             return rows.wordsLine(
                 o.id(), {o.action(), o.resource_id(), EnumName<OperationState>(o.state()),
                          fmt::format("{}%", o.progress())});
           });
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an operation", ExactArgs(1));
  get->example = R"(  orbelin operation get op-1)";
  onCall(app, *get, &OperationService::Stub::GetOperation, idFromArg<GetOperationRequest>,
         [&app](const Operation& o, const Rows& rows) {
           Table w(app.out, rows);
           w << fmt::format(
               "id\t{}\naction\t{}\nresource\t{}/{}\nstate\t{}\nprogress\t{}%\nmessage\t{}\n"
               "app\t{}\ncreated\t{}\nupdated\t{}\n",
               o.id(), o.action(), o.resource_type(), o.resource_id(),
               EnumName<OperationState>(o.state()), o.progress(), o.message(), o.app(),
               timestampText(o.created_at()), timestampText(o.updated_at()));
           w.Flush();
         });
  cmds.push_back(std::move(get));

  // The same polling as --wait, for operations started earlier (or by someone else).
  auto wait = newCmd("wait <id>...", "Wait for operations to finish", cli::MinimumNArgs(1));
  wait->example =
      R"(  orbelin operation wait op-1
  orbelin operation wait op-1 --timeout 5m
  # Several: each reported as it ends, exit 1 if any failed
  orbelin operation wait op-1 op-2)";
  {
    const WaitFlags flags = addTimeoutFlag(*wait);
    wait->run = [&app, flags](Command& self, const Args& a) {
      const Output& format = app.format();
      ClientCall c = app.client();
      flags.Limit(self, c);
      // waitQuietly takes an Operation, so the id is wrapped in one with nothing else set. Every
      // wait uses the same client and context, on which the limit was applied once above.
      const auto waitFor = [&](const std::string& id) {
        Operation started;
        started.set_id(id);
        return waitQuietly(app, *c.client, c.ctx, started);
      };
      // With one id the result is a single object, not an array, and an error from the wait leaves
      // run directly instead of being collected.
      if (a.size() == 1) {
        Operation done = waitFor(a[0]);
        format.print(
            app.out, [&](Fields fields) { return jsonDocument(done, fields); },
            [&](const Rows& rows) {
              // Done in the text branch only, so the JSON branch gets the fields as they came.
              rows.escape(done);
              app.out << operationEndLine(done, rows);
            });
        return;
      }
      // Several: each waited for in turn (they run on the service meanwhile, so this takes as
      // long as the longest) and reported in the order given; failures go to standard error.
      std::vector<Operation> ended;
      bool failed = false;
      for (const std::string& id : a) {
        try {
          ended.push_back(waitFor(id));
          if (!format.oneDocument()) {
            // Flushed for each id, so a reader of a pipe sees a result when it comes, not after
            // the last wait.
            Rows::Text().escape(ended.back());
            app.out << operationEndLine(ended.back(), Rows::Text()) << std::flush;
          }
        } catch (const orbelin::Error& e) {
          // The loop goes on after a failure. A failed id adds nothing to ended, so the array can
          // be shorter than the argument list.
          failed = true;
          *app.err << "error: " << text::EscapeControls(e.what()) << "\n";
        }
      }
      if (format.oneDocument()) {
        format.print(
            app.out,
            [&](Fields fields) {
              std::string doc = "[";
              for (size_t i = 0; i < ended.size(); ++i) {
                // Trailing newlines would land inside the array, so they are stripped before
                // joining: two results give [{...},{...}] and no results give [].
                std::string one = jsonDocument(ended[i], fields);
                while (!one.empty() && one.back() == '\n') one.pop_back();
                doc += (i == 0 ? "" : ",") + one;
              }
              return doc + "]\n";
            },
            [] {});
      }
      // Thrown after the output is written, so the results of the operations that did end are
      // still delivered.
      if (failed) throw orbelin::ExitStatus(1, "");
    };
  }
  cmds.push_back(std::move(wait));

  return newGroup("operation", "Inspect operations", {"operations", "op"}, std::move(cmds));
}

}  // namespace cmd
