// An operation's life after the call that started it: the line that reports it, the wait with
// its status line, and the line it ends with.
#include "cmd/kit/operation_life.h"

#include <fmt/format.h>

#include "cmd/kit/app.h"
#include "cmd/kit/format.h"
#include "cmd/kit/output.h"
#include "cmd/kit/progress.h"
#include "orbelin/v1/operations.pb.h"
#include "orbelinsdk/client.h"
#include "text/controls.h"

namespace cmd {

void reportOperation(App& app, const Output& format, const ClientCall& c,
                     const orbelin::v1::Operation& op, const TextPrinter& text, bool wait) {
  // The write is done whatever the printing makes of it: a --jq program that halts or fails
  // still leaves the operation named on standard error (in the rows the text was in).
  const auto print = [&](const orbelin::v1::Operation& shown, const TextPrinter& lines) {
    const Rows* used = &Rows::Text();
    try {
      format.print(
          app.out, [&](Fields fields) { return jsonDocument(shown, fields); },
          [&](const Rows& rows) {
            used = &rows;
            if (lines) lines(rows);
          });
    } catch (...) {
      *app.err << operationLine(shown, true, *used);
      throw;
    }
  };
  if (wait && format.oneDocument()) {
    // The document is the operation as it ended, so the wait comes first and shows nothing
    // (the end line is for -o tsv, whose cells are the text's).
    orbelin::v1::Operation done = waitQuietly(app, *c.client, c.ctx, op);
    print(done, [&](const Rows& rows) {
      rows.escape(done);
      app.out << operationEndLine(done, rows);
    });
    return;
  }
  print(op, text);
  maybeWait(app, *c.client, c.ctx, op, wait);
}

std::string reportLine(orbelin::v1::Operation op, Report report, const Rows& rows) {
  rows.escape(op);
  return operationLine(op, report == Report::WithResource, rows);
}

void reportStarted(App& app, const Output& format, const ClientCall& c,
                   const orbelin::v1::Operation& op, Report report, bool wait) {
  reportOperation(
      app, format, c, op, [&](const Rows& rows) { app.out << reportLine(op, report, rows); }, wait);
}

orbelin::v1::Operation waitQuietly(App& app, const orbelinsdk::Client& client,
                                   const net::Context& ctx, const orbelin::v1::Operation& op) {
  WaitWatch watch(app, ctx, operationResume(op.id()));
  try {
    return watch.Run([&](const net::Context& watched) {
      return client.WaitForOperation(watched, op.id(), [&](const orbelin::v1::Operation& seen) {
        watch.Show(operationStatus(seen));
      });
    });
  } catch (const orbelin::Error& e) {
    // Whatever ended the wait (its deadline, a refused poll), the operation may still be
    // running: say how to pick it up, so nobody starts it a second time. Not when it failed.
    // Nor when the service refused the poll for what it asked (no such operation, not the
    // caller's, a malformed id): nothing continues that a wait could follow.
    const auto code = orbelinsdk::StatusCodeOf(e);
    const bool refused = code == grpc::StatusCode::NOT_FOUND ||
                         code == grpc::StatusCode::PERMISSION_DENIED ||
                         code == grpc::StatusCode::INVALID_ARGUMENT;
    if (!orbelin::Is(e, orbelinsdk::ErrOperationFailed()) && !refused)
      *app.err << operationResume(op.id()) << "\n";
    throw;
  }
}

void maybeWait(App& app, const orbelinsdk::Client& client, const net::Context& ctx,
               const orbelin::v1::Operation& op, bool wait) {
  if (!wait) return;
  app.out << "waiting" << std::flush;
  orbelin::v1::Operation done;
  try {
    done = waitQuietly(app, client, ctx, op);
  } catch (...) {
    app.out << "\n";
    throw;
  }
  app.out << "\n";
  // Only text waits with a "waiting" line (one document waits quietly).
  Rows::Text().escape(done);
  app.out << operationEndLine(done, Rows::Text());
}

std::string operationLine(const orbelin::v1::Operation& op, bool with_resource, const Rows& rows) {
  const std::string state = EnumName<orbelin::v1::OperationState>(op.state());
  if (rows.cells()) {
    // Three cells whatever the command: a script reads the resource where it reads a create's
    // (an empty cell when the operation names none).
    return op.id() + "\t" + state + "\t" + op.resource_id() + "\n";
  }
  if (with_resource) {
    return fmt::format("operation {} ({}) resource={}\n", op.id(), state, op.resource_id());
  }
  return fmt::format("operation {} ({})\n", op.id(), state);
}

std::string operationEndLine(const orbelin::v1::Operation& op, const Rows& rows) {
  if (rows.cells()) {
    return op.id() + "\t" + EnumName<orbelin::v1::OperationState>(op.state()) + "\t" +
           op.message() + "\n";
  }
  return fmt::format("operation {} {}: {}\n", op.id(),
                     EnumName<orbelin::v1::OperationState>(op.state()), op.message());
}

std::string operationStatus(const orbelin::v1::Operation& op) {
  std::string status =
      fmt::format("{} {}", op.id(), EnumName<orbelin::v1::OperationState>(op.state()));
  if (op.progress() > 0) status += fmt::format(" {}%", op.progress());
  return status;
}

std::string operationResume(const std::string& id) {
  const std::string shown = text::EscapeControls(id);
  return fmt::format(
      "operation {} continues on the server; follow it with: orbelin operation wait {}", shown,
      shown);
}

}  // namespace cmd
