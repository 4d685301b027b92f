// The operation group: what every change started, looked up or waited for later.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/operations.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;

// Nothing here changes a resource: list and get read operations, and wait polls one until it ends.
// The callbacks hold app by reference, so app must outlive the group.
std::unique_ptr<Command> operationCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // The app travels in the call metadata, not in the request.
  auto list = newCmd("list", "List operations");
  list->example =
      R"(  orbelin operation list
  # The ones still under way
  orbelin operation list --jq '.[] | select(.state != "OPERATION_STATE_DONE") | .id')";
  onCall(app, *list, &OperationService::Stub::ListOperations, noFields<ListOperationsRequest>,
         [&app](const ListOperationsResponse& r) {
           printLines(app.out, r.operations(), [](const Operation& o) {
             return wordsLine(o.id(),
                              {o.action(), o.resource_id(), EnumName<OperationState>(o.state()),
                               fmt::format("{}%", o.progress())});
           });
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an operation", ExactArgs(1));
  get->example = R"(  orbelin operation get op-1)";
  onCall(app, *get, &OperationService::Stub::GetOperation, idFromArg<GetOperationRequest>,
         [&app](const Operation& o) {
           // Tabs separate label from value, and each line break ends a row. Ten values fill nine
           // rows, because resource joins type and id with a slash. Arguments must stay in the
           // order of the labels.
           Table w(app.out);
           w << fmt::format(
               "id\t{}\naction\t{}\nresource\t{}/{}\nstate\t{}\nprogress\t{}%\nmessage\t{}\n"
               "app\t{}\ncreated\t{}\nupdated\t{}\n",
               o.id(), o.action(), o.resource_type(), o.resource_id(),
               EnumName<OperationState>(o.state()), o.progress(), o.message(), o.app(),
               timestampText(o.created_at()), timestampText(o.updated_at()));
           w.Flush();
         });
  cmds.push_back(std::move(get));

  // The same polling as --wait, for an operation started earlier (or by someone else).
  auto wait = newCmd("wait <id>", "Wait for an operation to finish", ExactArgs(1));
  wait->example =
      R"(  orbelin operation wait op-1
  orbelin operation wait op-1 --timeout 5m)";
  {
    // Waiting is the command's whole purpose, so it takes a timeout but needs no --wait flag.
    const WaitFlags flags = addTimeoutFlag(*wait);
    // Must come before the move below, which leaves wait null.
    app.json_commands.insert(wait.get());
    wait->run = [&app, flags](Command& self, const Args& a) {
      const Output& format = app.format();
      ClientCall c = app.client();
      // Applied before polling starts, so that --timeout bounds the wait.
      flags.Limit(self, c);
      // An operation holding just the id is enough to start from; its state comes from the server.
      Operation started;
      started.set_id(a[0]);
      Operation done = waitQuietly(app, *c.client, c.ctx, started);
      format.print(
          app.out, [&] { return jsonDocument(done); },
          [&] {
            // Changes done in place, which is why done is not const. Doing it inside the text
            // callback keeps the end line to one line while the JSON document gets the message
            // unaltered.
            escapeLineBreaks(done);
            app.out << operationEndLine(done);
          });
    };
  }
  cmds.push_back(std::move(wait));

  return newGroup("operation", "Inspect operations", {"operations", "op"}, std::move(cmds));
}

}  // namespace cmd
