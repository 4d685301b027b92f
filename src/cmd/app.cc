#include "cmd/app.h"

#include <chrono>

#include <fmt/ostream.h>

#include "base/error.h"
#include "cmd/output.h"

namespace cmd {

RESTCall App::restCall() {
  RESTCall call;
  call.client = rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), std::chrono::seconds(120));
  call.ctx = ctx;
  call.cancel = std::move(cancel);
  return call;
}

void App::maybeWait(const orbelinsdk::Client& client, const net::Context& ctx,
                    const orbelin::v1::Operation& op, bool wait) {
  if (!wait) return;
  out << "waiting" << std::flush;
  orbelin::v1::Operation done;
  try {
    done = client.WaitForOperation(ctx, op.id());
  } catch (...) {
    out << "\n";
    throw;
  }
  out << "\n";
  fmt::print(out, "operation {} {}: {}\n", done.id(),
             EnumName<orbelin::v1::OperationState>(done.state()), done.message());
}

ClientCall DialFromConfig() {
  throw orbelin::Error("the API client needs a stored session; this build cannot sign in yet");
}

std::shared_ptr<rest::Client> RESTFromConfig() {
  throw orbelin::Error("the REST client needs a stored session; this build cannot sign in yet");
}

}  // namespace cmd
