// An operation's life after the call that started it, in one place: the line that reports it
// (or its document), the wait with a live status line at a terminal (WaitWatch), the line it
// ends with, and how to pick an interrupted wait up again.
#pragma once

#include <functional>
#include <string>

#include "cmd/kit/format.h"

namespace orbelin::v1 {
class Operation;
}
namespace orbelinsdk {
class Client;
}
namespace net {
class Context;
}

namespace cmd {

class App;
struct ClientCall;

// "operation <id> (<state>)", with " resource=<id>" for calls that create a resource; as cells,
// "<id>\t<state>\t<resource>" whatever the command.
std::string operationLine(const orbelin::v1::Operation& op, bool with_resource, const Rows& rows);

// The line a finished wait ends with: "operation <id> <state>: <message>".
std::string operationEndLine(const orbelin::v1::Operation& op, const Rows& rows);

// The status of an operation on the line: its id, state and, once it has one, progress.
std::string operationStatus(const orbelin::v1::Operation& op);
// How to follow operation id again after an interrupted wait.
std::string operationResume(const std::string& id);

// With wait set: writes "waiting", waits for op through the client (polls carry ctx's
// metadata, --app included), writes a newline whatever happens, then the final
// "operation <id> <state>: <message>" line. Throws the wait's error.
void maybeWait(App& app, const orbelinsdk::Client& client, const net::Context& ctx,
               const orbelin::v1::Operation& op, bool wait);
// Waits for op, printing nothing on standard output; the final operation. On a terminal a
// live status line shows on standard error; SIGINT ends the wait with the resume line
// (orbelin::ExitStatus 130). Throws the wait's error.
orbelin::v1::Operation waitQuietly(App& app, const orbelinsdk::Client& client,
                                   const net::Context& ctx, const orbelin::v1::Operation& op);

// Reports an operation a command started. As one document: the operation as it ended when
// waiting (the wait prints nothing on standard output), else as it started. As text: text()
// writes the report line, then with wait "waiting" and the end line follow (maybeWait).
void reportOperation(App& app, const Output& format, const ClientCall& c,
                     const orbelin::v1::Operation& op, const TextPrinter& text, bool wait);

// Which report line an operation gets: with " resource=<id>" for calls that create a resource.
enum class Report { Short, WithResource };

// The line that reports a started operation, its server texts escaped.
std::string reportLine(orbelin::v1::Operation op, Report report, const Rows& rows);
// reportOperation with that line: what every command that starts one operation prints.
void reportStarted(App& app, const Output& format, const ClientCall& c,
                   const orbelin::v1::Operation& op, Report report, bool wait);

}  // namespace cmd
