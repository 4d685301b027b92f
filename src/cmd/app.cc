#include "cmd/app.h"

#include <chrono>

#include "base/error.h"

namespace cmd {

RESTCall App::restCall() {
  RESTCall call;
  call.client = rest();
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), std::chrono::seconds(120));
  call.ctx = ctx;
  call.cancel = std::move(cancel);
  return call;
}

ClientCall DialFromConfig() {
  throw orbelin::Error("the API client needs a stored session; this build cannot sign in yet");
}

std::shared_ptr<rest::Client> RESTFromConfig() {
  throw orbelin::Error("the REST client needs a stored session; this build cannot sign in yet");
}

}  // namespace cmd
