// Shared shapes of the operator commands under `orbelin admin`. Every admin command obtains the
// client first, then checks its flags and builds the request, then calls; creates and updates
// print "created <id>" / "updated <id>" with the id the server returns, deletes print
// "deleted <id>" with the id as typed, and lists print one table.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "cmd/kit/verbs.h"
#include "orbelin/v1/catalogadmin.grpc.pb.h"

namespace cmd::admin {

using Admin = orbelin::v1::CatalogAdminService::Stub;

// A list command: one call, then a table with header and one row(item) per item of items(r).
template <typename Stub, typename Request, typename Response, typename Build, typename Items,
          typename Row>
void listTable(App& app, cli::Command& cmd, Method<Stub, Request, Response> method, Build build,
               std::string_view header, Items items, Row row) {
  onCall(app, cmd, method, build, [&app, header, items, row](const Response& r, const Rows& rows) {
    printTable(app.out, rows, header, items(r), row);
  });
}

// The --provider and --state filters of a provider-level list, as its request builder.
template <typename Request>
auto providerFilter(cli::Command& cmd, const char* provider_help = "filter by provider") {
  auto* provider = cmd.Flags().String("provider", "", provider_help);
  auto* state = cmd.Flags().String("state", "", "filter by state");
  return [=](const Args&) {
    Request r;
    r.set_provider(*provider);
    r.set_state(*state);
    return r;
  };
}

// A create or update: one call, then "<verb> <id>" with the returned record's id.
template <typename Stub, typename Request, typename Response, typename Build>
void saveRecord(App& app, cli::Command& cmd, Method<Stub, Request, Response> method,
                const char* verb, Build build) {
  onCall(app, cmd, method, build,
         [&app, verb](const Response& r) { app.out << fmt::format("{} {}\n", verb, r.id()); });
}

// An update as read-then-write against the list that holds the record (the catalog has no get
// procedures): items(answer) are searched for the argument's id, "<label> <id> not found"
// otherwise; then "updated <id>".
template <typename Stub, typename Request, typename Response, typename ListRequest,
          typename ListResponse, typename Items, typename Overlay>
void updateRecord(App& app, cli::Command& cmd, Method<Stub, Request, Response> update,
                  Method<Stub, ListRequest, ListResponse> list, Items items, const char* label,
                  Overlay overlay) {
  saveRecord(app, cmd, update, "updated",
             readThenWrite<Request>(cmd, findInList(list, items, label), overlay));
}

// A delete by the argument: "deleted <id>" as typed, whatever the answer holds.
template <typename Stub, typename Request, typename Response>
void deleteById(App& app, cli::Command& cmd, Method<Stub, Request, Response> method) {
  onConfirm(app, cmd, method, idFromArg<Request>,
            [](const Args& a) { return fmt::format("deleted {}\n", a[0]); });
}

// Prints a sync preview: the diff rows as a table, then "applied=<true|false>", which follows
// the table even when its flush failed.
template <typename Response, typename Row>
auto syncPreview(App& app, std::string_view header, Row row) {
  return [&app, header, row](const Response& r, const Rows& rows) {
    try {
      printTable(app.out, rows, header, r.rows(), row);
    } catch (const orbelin::Error&) {
    }
    app.out << fmt::format("applied={}\n", r.applied());
  };
}

// A --state flag for create commands whose help shows "draft" while the value in force is empty:
// the server stores draft, and the field is sent only when the flag is given.
std::string* shownDraftState(cli::Command& cmd);

// texts joined by sep.
std::string join(const google::protobuf::RepeatedPtrField<std::string>& texts,
                 std::string_view sep);

inline constexpr const char* kStateHelp =
    "draft | active | deprecated | disabled; only draft\u2192active\u2192deprecated|disabled";
inline constexpr const char* kApplyHelp = "apply every row (prefer sync-apply --row-id)";
inline constexpr const char* kRowIDHelp = "diff row id to apply (repeatable)";
inline constexpr const char* kProvidersRequired = "--provider and --native-id are required";

}  // namespace cmd::admin

namespace cmd {
using admin::Admin;
}  // namespace cmd
