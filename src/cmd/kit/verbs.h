// Builders for the shapes that most commands share, so that a command reads as its texts, its
// flags and its request mapping:
//
//   auto cmd = newCmd("attach <id>", "Attach a volume to an instance", cli::ExactArgs(1));
//   auto* instance = cmd->Flags().String("instance", "", "target instance id (required)");
//   cmd->MarkFlagRequired("instance");
//   onOperation(app, *cmd, &StorageService::Stub::AttachVolume, Report::Short,
//               [=](const Args& a) { AttachVolumeRequest r; ...; return r; });
//
// Every run function follows one order: obtain the client, build the request (which may read
// files or check flags and throw), call, print; the call context is cancelled on every way out.
#pragma once

#include <fmt/format.h>
#include <google/protobuf/map.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cmd/kit/app.h"
#include "cmd/kit/operation_life.h"
#include "cmd/kit/output.h"
#include "orbelin/v1/common.pb.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/tabwriter.h"
#include "wire/columns.h"
#include "wire/fields.h"
#include "wire/list_records.h"

namespace cmd {

// The words every command file uses.
using Args = std::vector<std::string>;
using cli::Command;
using cli::ExactArgs;
using cli::MaximumNArgs;

// A command from its use line, short help and positional rule (none: extra words are ignored).
std::unique_ptr<cli::Command> newCmd(std::string use, std::string short_help,
                                     cli::ArgsFunc args = nullptr);

// A group command with its aliases and its children, added in the order given.
std::unique_ptr<cli::Command> newGroup(std::string use, std::string short_help,
                                       std::vector<std::string> aliases,
                                       std::vector<std::unique_ptr<cli::Command>> children);

// Refuses a request whose text is not valid UTF-8 (protobuf cannot send it), naming the flag or
// argument it came from.
void checkText(cli::Command& cmd, const Args& args, const google::protobuf::Message& request);

// Request builders for the common cases: an empty request, and one whose id is the argument.
template <typename Request>
Request noFields(const Args&) {
  return Request();
}
template <typename Request>
Request idFromArg(const Args& args) {
  Request r;
  r.set_id(args.at(0));
  return r;
}

// A request whose id is the argument and whose instance_id is the --instance flag, which this
// adds as required (help: what the flag says): what attaches a resource to an instance.
template <typename Request>
auto idAndInstance(cli::Command& cmd, const char* help = "instance id (required)") {
  const std::string* instance = cmd.Flags().String("instance", "", help);
  cmd.MarkFlagRequired("instance");
  return [instance](const Args& args) {
    Request r;
    r.set_id(args.at(0));
    r.set_instance_id(*instance);
    return r;
  };
}

// A request builder that reads from the server first: build(call, args). Every other builder
// is Request(const Args&).
template <typename F>
struct ReadFirst {
  F build;
};
template <typename F>
ReadFirst(F) -> ReadFirst<F>;

template <typename Build>
auto buildRequest(const Build& build, const ClientCall&, const Args& args) {
  return build(args);
}
template <typename F>
auto buildRequest(const ReadFirst<F>& read_first, const ClientCall& c, const Args& args) {
  return read_first.build(c, args);
}

// Which of a command's flags the user gave: given("name").
class Given {
 public:
  explicit Given(const cli::Command& cmd) : cmd_(&cmd) {}
  bool operator()(const char* flag) const { return cmd_->Changed(flag); }

 private:
  const cli::Command* cmd_;
};

// A request that starts as the record it changes: every field they share, and id the argument.
template <typename Request, typename Record>
Request startFrom(const Record& current, const Args& args) {
  Request r;
  wire::CopyCommonFields(current, r);
  r.set_id(args.at(0));
  return r;
}

// An update whose request cannot tell "not given" from a value (no presence, no mask) as
// read-then-write, so that it changes only what the user gave: current(call, args) fetches the
// record as the server has it, every field the request shares with it starts at the record's
// value, id is the argument, and overlay(args, given, request) sets the fields of the flags the
// user gave (explicit zero values, false and "off" included). Two updates of one record at once
// can still undo each other's fields: the last write wins with what it read.
//   onOperation(app, *cmd, &Compute::UpdateInstance, Report::Short,
//               readThenWrite<UpdateInstanceRequest>(*cmd, getById(&Compute::GetInstance),
//                   [=](const Args&, const Given& given, UpdateInstanceRequest& r) {
//                     if (given("name")) r.set_name(*name);
//                   }));
template <typename Request, typename Current, typename Overlay>
auto readThenWrite(cli::Command& cmd, Current current, Overlay overlay) {
  const cli::Command* self = &cmd;
  return ReadFirst{[self, current, overlay](const ClientCall& c, const Args& args) {
    Request r = startFrom<Request>(current(c, args), args);
    overlay(args, Given(*self), r);
    return r;
  }};
}

// The current record by its get procedure, for the id argument.
template <typename Stub, typename Request, typename Response>
auto getById(Method<Stub, Request, Response> get) {
  return [get](const ClientCall& c, const Args& args) {
    Request r;
    r.set_id(args.at(0));
    return c.call(get, r);
  };
}

// The current record from a list procedure: the item of items(answer) whose id is the
// argument; throws "<label> <id> not found" when there is none.
template <typename Stub, typename Request, typename Response, typename Items>
auto findInList(Method<Stub, Request, Response> list, Items items, const char* label) {
  return [list, items, label](const ClientCall& c, const Args& args) {
    const Response answer = c.call(list, Request());
    for (const auto& item : items(answer)) {
      if (item.id() == args.at(0)) return std::remove_cvref_t<decltype(item)>(item);
    }
    throw orbelin::Error(fmt::format("{} {} not found", label, args.at(0)));
  };
}

// A list command's --limit: the most rows it shows (and so the last page it asks for).
struct ListLimit {
  const cli::Command* cmd = nullptr;  // null: not a list command
  int64_t* value = nullptr;
  // The limit given, 0 for none; throws for a value below 1.
  int64_t Value() const;
  // Keeps the first Value() items of v.
  template <typename Items>
  void Cut(Items& v) const {
    if (const int64_t n = Value(); n > 0 && static_cast<int64_t>(v.size()) > n) v.resize(n);
  }
};
// Adds --limit to a command named "list"; other commands get no flag.
ListLimit addLimitFlag(cli::Command& cmd);

// A list's --tag KEY=VALUE (repeatable: all must hold) and --state WORD ("running", or the
// contract's RESOURCE_STATE_RUNNING), for the lists whose records have tags or a state. The
// contract filters none of them: the items are kept or dropped here, after every page.
struct ListFilters {
  const cli::Command* cmd = nullptr;
  std::vector<std::string>* tags = nullptr;
  std::string* state = nullptr;
  bool Active() const;
  // Drops the items of a list answer that do not hold; throws for a malformed --tag or a word
  // that is no state.
  void Apply(google::protobuf::Message& answer) const;
};
// Adds the filters a list command's records allow (records: its answer's, from the contract's
// table written at build time, so that building the tree builds no descriptors).
ListFilters addListFilters(cli::Command& cmd, wire::ListRecords records);

// Calls fn with values and, when it takes it, extra after them (the rows a text printer is
// handed, the fields a document writes).
template <typename Fn, typename Extra, typename... Values>
decltype(auto) callWith(const Fn& fn, const Extra& extra, const Values&... values) {
  if constexpr (std::is_invocable_v<const Fn&, const Values&..., const Extra&>) {
    return fn(values..., extra);
  } else {
    return fn(values...);
  }
}

// Runs one call with the request build(args) makes and hands the answer to print; with
// --output json, prints to_json(answer) instead (by default the answer in protobuf's JSON).
//   Build: Request(const Args&) or ReadFirst
//   Print: void(const Response&) or void(const Response&, const Rows&)
//   ToJSON: std::string(const Response&) or std::string(const Response&, Fields), the document
//   and its line feed
template <typename Stub, typename Request, typename Response, typename Build, typename Print,
          typename ToJSON>
void onCall(App& app, cli::Command& cmd, Method<Stub, Request, Response> method, Build build,
            Print print, ToJSON to_json) {
  const ListLimit limit = addLimitFlag(cmd);
  const ListFilters filters =
      limit.cmd != nullptr ? addListFilters(cmd, wire::kListRecords<Response>) : ListFilters{};
  cmd.run = [&app, method, build, print, to_json, limit, filters](cli::Command& self,
                                                                  const Args& args) {
    const Output& format = app.format();
    const int64_t most = limit.Value();
    ClientCall c = app.clientFor(self);
    const Request request = buildRequest(build, c, args);
    checkText(self, args, request);
    // Filtered here: every page is read, then the first --limit of what holds is kept.
    orbelinsdk::TextMarks marks{true, true};  // what an answer that does not page may hold
    Response answer = c.call(method, request, filters.Active() ? 0 : most, &marks);
    if (filters.Active()) {
      filters.Apply(answer);
      if (most > 0) orbelinsdk::KeepItems(answer, most);
    }
    format.print(
        app.out, [&](Fields fields) -> std::string { return callWith(to_json, fields, answer); },
        [&](const Rows& rows) {
          // A list whose texts hold nothing to escape is not walked (thousands of records).
          if (marks.breaks || (rows.cells() && marks.backslashes)) rows.escape(answer);
          callWith(print, rows, answer);
        });
  };
}
template <typename Stub, typename Request, typename Response, typename Build, typename Print>
void onCall(App& app, cli::Command& cmd, Method<Stub, Request, Response> method, Build build,
            Print print) {
  onCall(app, cmd, method, build, print,
         [](const Response& r, Fields fields) { return jsonDocument(r, fields); });
}

// Runs one call whose answer is not read, then prints line(args): "deleted <id>".
template <typename Stub, typename Request, typename Response, typename Build, typename Line>
void onConfirm(App& app, cli::Command& cmd, Method<Stub, Request, Response> method, Build build,
               Line line) {
  cmd.run = [&app, method, build, line](cli::Command& self, const Args& args) {
    const Output& format = app.format();
    ClientCall c = app.client();
    const Request request = buildRequest(build, c, args);
    checkText(self, args, request);
    c.call(method, request);
    format.print(
        app.out, [&] { return confirmationJSON(line(args)); },
        [&](const Rows& rows) {
          // "deleted bp-1": as cells its value alone, as the document holds it.
          const std::string text = line(args);
          app.out << (rows.cells() ? text.substr(text.find(' ') + 1) : text);
        });
  };
}

// Repeatable --flag key=value pairs into a map (tags, metadata); a pair without a key or "=" is
// refused: "--tag "x" is not key=value".
void putPairs(const std::vector<std::string>& pairs, const char* flag,
              google::protobuf::Map<std::string, std::string>& into);

// A command's --wait (with its help text) and --timeout beside it: how long the command may
// take in all, its wait included. Without --timeout the command keeps its usual limit.
struct WaitFlags {
  bool* wait = nullptr;
  text::Duration* timeout = nullptr;
  // Gives c's context a deadline --timeout from now when the flag was given.
  void Limit(const cli::Command& cmd, ClientCall& c) const;
};
WaitFlags addWaitFlags(cli::Command& cmd, const char* wait_help);
// Refuses a --timeout of zero or less ("wait 0s" would fail at once) and one longer than the
// clock can count from now.
void checkTimeout(text::Duration timeout);
// --timeout alone, for a command that always waits.
WaitFlags addTimeoutFlag(cli::Command& cmd);

// What a question says of the resource it is about, read from the API just before asking:
// its name, and what goes with it ("its floating IP fip-1 is released").
struct About {
  std::string name;
  std::vector<std::string> consequences;
};
using Describe = std::function<About(const ClientCall&, const std::string& id)>;

// An irreversible delete asks first when a person can answer (App::ask): question and the
// first argument, on standard error, with what describe (when given) says of the resource:
// "Delete instance i-1 (web)? Its floating IP fip-1 is released. [y/N] " ("Delete instance
// i-1? [y/N] " when it cannot be read). Only y or yes goes on; anything else ends the command
// with "cancelled" and status 1, nothing changed. Adds --yes (-y), which skips the question;
// without a terminal nothing is asked or read. Call after the command's run function is set.
void askFirst(App& app, cli::Command& cmd, const std::string& question,
              Describe describe = nullptr);

// Asks question on standard error with " [y/N] " after it (its controls escaped; line feeds
// stay) and reads the answer from standard input: y or yes goes on, anything else ends the
// command with "cancelled" and status 1. Ask only when app.ask holds.
void confirmOrCancel(App& app, const std::string& question);

// The name of the record get returns for the id: a Describe for resources that take nothing
// with them.
template <typename Stub, typename Request, typename Response>
Describe nameOf(Method<Stub, Request, Response> get) {
  return [get](const ClientCall& c, const std::string& id) {
    Request r;
    r.set_id(id);
    return About{c.call(get, r).name(), {}};
  };
}

// One more change a command makes after its first, each started and waited for in turn
// (the volumes an instance create attaches). what names it ("attach volume vol-1"), finish()
// the command that does it by hand, start() starts its operation.
struct FollowUp {
  std::string what;
  std::function<std::string()> finish;
  std::function<orbelin::v1::Operation(const ClientCall&)> start;
  Report report = Report::Short;
};
// Waits for first (printing its report as onOperation does with --wait), then runs the steps.
// A step that fails undoes nothing: "done: …", "not done: …" and the commands that finish the
// rest go to standard error, and the command fails with "<what>: <error>". As one document,
// nothing is printed here: the caller prints what the command ends with.
void followUp(App& app, const Output& format, const ClientCall& c,
              const orbelin::v1::Operation& first, Report report, std::vector<FollowUp> steps);

// Runs one call that starts an operation: prints its report line and, when the command has a
// --wait flag (wait_help set), waits for it through maybeWait.
template <typename Stub, typename Request, typename Build>
void onOperation(App& app, cli::Command& cmd, Method<Stub, Request, orbelin::v1::Operation> method,
                 Report report, Build build, const char* wait_help = kWaitHelp) {
  const WaitFlags flags = wait_help != nullptr ? addWaitFlags(cmd, wait_help) : WaitFlags{};
  bool* wait = flags.wait;
  cmd.run = [&app, method, report, build, flags, wait](cli::Command& self, const Args& args) {
    const Output& format = app.format();
    ClientCall c = app.client();
    flags.Limit(self, c);
    const Request request = buildRequest(build, c, args);
    checkText(self, args, request);
    reportStarted(app, format, c, c.call(method, request), report, wait != nullptr && *wait);
  };
}

// A table's --columns NAME,... (a column's header, or any field of the record by its JSON name)
// and --no-header; -o wide adds the kind's wide columns after the usual ones.
struct ColumnFlags {
  std::string* columns = nullptr;
  bool* no_header = nullptr;
};
ColumnFlags addColumnFlags(cli::Command& cmd);

// What a table shows: its header cells and, per record, its cells. Throws for a name that is
// no column nor field, listing those there are.
template <typename M>
struct TableColumns {
  std::vector<std::string> headers;
  std::vector<std::function<std::string(const M&)>> cells;
};
template <typename M>
TableColumns<M> chooseColumns(const App& app, const Rows& rows, const ColumnFlags& flags,
                              const std::vector<wire::Column<M>>& columns,
                              const std::vector<wire::Column<M>>& wide) {
  TableColumns<M> out;
  const auto add = [&out](const wire::Column<M>& c) {
    out.headers.push_back(c.header);
    out.cells.push_back(c.cell);
  };
  if (flags.columns == nullptr || flags.columns->empty()) {
    out.headers.push_back("ID");
    out.cells.push_back([](const M& m) { return m.id(); });
    for (const auto& c : columns) add(c);
    if (app.format().name() == "wide") {
      for (const auto& c : wide) add(c);
    }
    return out;
  }
  std::vector<std::string> names;
  for (size_t from = 0;;) {
    const size_t comma = flags.columns->find(',', from);
    names.push_back(text::TrimSpace(flags.columns->substr(from, comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  for (const std::string& name : names) {
    const std::string upper = text::ToUpper(name);
    if (upper == "ID") {
      out.headers.push_back("ID");
      out.cells.push_back([](const M& m) { return m.id(); });
      continue;
    }
    bool found = false;
    for (const auto* set : {&columns, &wide}) {
      for (const auto& c : *set) {
        if (!found && (upper == c.header || name == c.key)) {
          add(c);
          found = true;
        }
      }
    }
    if (found) continue;
    if (!wire::FieldCell(M::default_instance(), name)) {
      std::string known = "ID";
      for (const auto* set : {&columns, &wide}) {
        for (const auto& c : *set) known += std::string(", ") + c.header;
      }
      throw orbelin::Error(
          fmt::format("--columns: no column {}; give {} or a field's JSON name "
                      "(as -o json shows it)",
                      text::Quote(name), known));
    }
    out.headers.push_back(upper);
    out.cells.push_back([name, &rows](const M& m) { return rows.cell(*wire::FieldCell(m, name)); });
  }
  return out;
}

// A list's records as its table (chooseColumns), under its header unless --no-header.
template <typename M, typename Items>
void printRecords(const App& app, const Rows& rows, const ColumnFlags& flags, const Items& items,
                  const std::vector<wire::Column<M>>& columns,
                  const std::vector<wire::Column<M>>& wide = {}) {
  const TableColumns<M> chosen = chooseColumns(app, rows, flags, columns, wide);
  std::string header;
  if (flags.no_header == nullptr || !*flags.no_header) {
    for (size_t i = 0; i < chosen.headers.size(); ++i) {
      header += (i == 0 ? "" : "\t") + chosen.headers[i];
    }
    header += "\n";
  }
  Table w(app.out, rows, header);
  std::string row;
  for (const auto& item : items) {
    row.clear();
    for (size_t i = 0; i < chosen.cells.size(); ++i) {
      if (i > 0) row += '\t';
      row += chosen.cells[i](item);
    }
    row += '\n';
    w << row;
  }
  w.Flush();
}

// A list printed as its lines (line(item, rows)), or as a table of its columns when --columns,
// --no-header or -o wide asks for one.
template <typename M, typename Items, typename Line>
void printListed(const App& app, const Rows& rows, const ColumnFlags& flags, const Items& items,
                 const std::vector<wire::Column<M>>& columns, Line line) {
  const bool table = (flags.columns != nullptr && !flags.columns->empty()) ||
                     (flags.no_header != nullptr && *flags.no_header) ||
                     app.format().name() == "wide";
  if (!table) {
    for (const auto& item : items) app.out << line(item, rows);
    return;
  }
  printRecords(app, rows, flags, items, columns);
}

// Writes line(item, rows) for every item, in the order given; or line(item), for lines that
// are the same in every layout.
template <typename Items, typename Line>
void printLines(std::ostream& out, const Rows& rows, const Items& items, Line line) {
  for (const auto& item : items) out << line(item, rows);
}
template <typename Items, typename Line>
void printLines(std::ostream& out, const Items& items, Line line) {
  for (const auto& item : items) out << line(item);
}

// A table: the header line ("ID\tNAME\n") in one piece, one row(item) per item, one flush.
template <typename Items, typename Row>
void printTable(std::ostream& out, const Rows& rows, std::string_view header, const Items& items,
                Row row) {
  Table w(out, rows, std::string(header));
  for (const auto& item : items) w << row(item);
  w.Flush();
}

}  // namespace cmd
