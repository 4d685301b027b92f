// Answers from servers as any bytes: every REST record decoder, the API's and the identity
// service's error answers, and the identity service's discovery document and token answers.
// Decoding ends in a record or an orbelin::Error, never a crash.
#include "base/error.h"
#include "fuzz_identity.h"
#include "rest/client.h"

namespace {
std::shared_ptr<fuzz::EchoTransport> g_api;  // answers everything with the input
std::shared_ptr<fuzz::EchoTransport> g_idp;  // a fixed discovery document, else the input
std::shared_ptr<rest::Client> g_rest;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  g_api = std::make_shared<fuzz::EchoTransport>();
  g_idp = std::make_shared<fuzz::EchoTransport>();
  fuzz::ServeDiscovery(*g_idp);
  g_rest = rest::Client::New(
      fuzz::EchoTransport::kBase, [](const net::Context&) { return std::string("t"); }, g_api);
  return 0;
}

// The first byte picks the request (its remainder by 12) and, from 192 up, a refusal (400)
// instead of success; the rest is the answer's body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int status = data[0] >= 192 ? 400 : 200;
  g_api->Set(body, status);
  g_idp->Set(body, status);
  const net::Context ctx = net::Context::Background();
  const rest::Client& c = *g_rest;
  try {
    switch (data[0] % 12) {
      case 0:
        c.Me(ctx);
        break;
      case 1:
        c.RenameTenant(ctx, "t1", "n");
        break;
      case 2:
        c.Services(ctx, "a1");
        break;
      case 3:
        c.Workload(ctx, "s1");
        break;
      case 4:
        c.Pods(ctx, "s1", "");
        break;
      case 5:
        c.Events(ctx, "s1");
        break;
      case 6:
        c.Logs(ctx, "s1", "", 10, false);
        break;
      case 7:
        c.Deployments(ctx, "s1");
        break;
      case 8:
        c.Deployment(ctx, "s1", "d1");
        break;
      case 9:
        c.Deploy(ctx, "s1", rest::DeployRequest{});
        break;
      case 10:
        fuzz::IdentityClient(g_api)->Discover(ctx);
        break;  // the discovery document
      default:
        fuzz::IdentityClient(g_idp)->Refresh(ctx, "r1");  // a token answer and its keys
    }
  } catch (const orbelin::Error&) {
  }
  return 0;
}
