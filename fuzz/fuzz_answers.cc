// Answers from servers as any bytes: every REST record decoder, and the identity service's
// discovery document and token answers, each read from a loopback server sending the input.
// Decoding ends in a record or an orbelin::Error, never a crash.
#include "base/error.h"
#include "fuzz_support.h"
#include "iam/client.h"
#include "rest/client.h"

namespace {
fuzz::EchoServer* g_server;  // answers everything with the input
fuzz::EchoServer* g_idp;     // a fixed discovery document; the token endpoint answers the input
std::shared_ptr<rest::Client> g_rest;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrivateHome();
  g_server = new fuzz::EchoServer();
  g_idp = new fuzz::EchoServer();
  const std::string issuer = g_idp->Base() + "/iam/common";
  g_idp->SetFor("openid-configuration",
                "{\"issuer\":\"" + issuer + "\",\"token_endpoint\":\"" + issuer +
                    "/token\",\"authorization_endpoint\":\"" + issuer +
                    "/authorize\",\"jwks_uri\":\"" + issuer + "/keys\"}");
  g_rest = rest::Client::New(g_server->Base(), [](const net::Context&) { return std::string("t"); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  g_server->Set(body);
  g_idp->Set(body);
  const net::Context ctx = net::Context::Background();
  const rest::Client& c = *g_rest;
  try {
    switch (data[0] % 12) {
      case 0: c.Me(ctx); break;
      case 1: c.RenameTenant(ctx, "t1", "n"); break;
      case 2: c.Services(ctx, "a1"); break;
      case 3: c.Workload(ctx, "s1"); break;
      case 4: c.Pods(ctx, "s1", ""); break;
      case 5: c.Events(ctx, "s1"); break;
      case 6: c.Logs(ctx, "s1", "", 10, false); break;
      case 7: c.Deployments(ctx, "s1"); break;
      case 8: c.Deployment(ctx, "s1", "d1"); break;
      case 9: c.Deploy(ctx, "s1", rest::DeployRequest{}); break;
      case 10: {  // the discovery document, read by a new client
        iam::Config cfg;
        cfg.Issuer = g_server->Base() + "/iam/common";
        cfg.ClientID = "fuzz";
        iam::Client::New(cfg)->Discover(ctx);
        break;
      }
      default: {  // a token answer (and any keys its ID token asks for)
        iam::Config cfg;
        cfg.Issuer = g_idp->Base() + "/iam/common";
        cfg.ClientID = "fuzz";
        iam::Client::New(cfg)->Refresh(ctx, "r1");
        break;
      }
    }
  } catch (const orbelin::Error&) {
  }
  return 0;
}
