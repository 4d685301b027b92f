// The sandbox as a server any local process can reach: bodies it will not read, connections that
// send nothing, callers of another tenant, ended sign-ins, a second server on the same folder,
// and paths that try to forge log lines. Real sandbox, real sockets, the real binary.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "iam/client.h"
#include "support/cli.h"
#include "support/sandbox.h"

namespace {

// A loopback connection whose reads give up after 10 seconds.
int Connect(int port) {
  const int fd = support::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends head (and part of a body) and returns the status line of the answer, without sending
// the rest of the body.
std::string StatusLineFor(int port, const std::string& sent) {
  const int fd = Connect(port);
  if (fd < 0) return "no connection";
  send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

class Hostile : public testing::Test {
 protected:
  Hostile() : sandbox_(data_.Path() + "/state") {}
  support::TempDir data_, home_;
  support::Sandbox sandbox_;
};

TEST_F(Hostile, NoBodyIsReadUncappedOrBeforeTheCallerIsKnown) {
  const int port = PortOf(sandbox_.Base());
  const std::string token = support::Bare(sandbox_.Token());
  // Chunked: its size is known only after reading it all, so it is refused at once, with or
  // without a token, after the first chunk of what would be gigabytes.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (const std::string& auth : {std::string(), "Authorization: Bearer " + token + "\r\n"}) {
    EXPECT_EQ(StatusLineFor(port, "POST /api/paas/svc-web/deploy HTTP/1.1\r\nHost: x\r\n" + auth +
                                      "Transfer-Encoding: chunked\r\n\r\n" + chunk),
              "HTTP/1.1 411 Length Required");
  }
  // Without a valid token the answer comes before a byte of the announced body was sent.
  for (const std::string& auth : {std::string(), std::string("Authorization: Bearer forged\r\n")}) {
    EXPECT_EQ(StatusLineFor(port, "POST /api/paas/svc-web/deploy HTTP/1.1\r\nHost: x\r\n" + auth +
                                      "Content-Type: application/json\r\n"
                                      "Content-Length: 1500000000\r\n\r\n"),
              "HTTP/1.1 401 Unauthorized");
  }
  // With one, a body over 1 MiB is refused too.
  httplib::Client http(sandbox_.Base());
  auto res = http.Post("/api/paas/svc-web/deploy", {{"Authorization", "Bearer " + token}},
                       "{\"compose\":\"" + std::string(2 << 20, 'a') + "\"}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // The scheme's name is case-insensitive.
  res = http.Get("/v1/paas", {{"Authorization", "bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// The threads of a process, from /proc.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The HTTP side's workers start as connections need them: a sandbox serving a script holds a
// few threads, and a flood of idle connections still leaves it serving.
TEST_F(Hostile, IdleConnectionsLeaveTheHTTPSideServing) {
  auto env = sandbox_.Env();
  ASSERT_EQ(
      support::RunBinary({"login", "--with-token"}, home_.Path(), env, sandbox_.Token()).status, 0);
  const int before = Threads(sandbox_.Pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(before, 64) << "workers started up front";
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(PortOf(sandbox_.Base()));
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 200u);
  support::Limits limits;
  limits.timeout_seconds = 30;
  const auto r = support::RunBinary({"service", "list"}, home_.Path(), env, "", limits);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("svc-web"), std::string::npos) << r.out;
  for (int fd : idle) close(fd);
}

TEST_F(Hostile, ACallerOfAnotherTenantSeesNothingOfThisOne) {
  httplib::Client http(sandbox_.Base());
  const std::string ann = "Bearer " + support::Bare(sandbox_.Token("1h", "ann@acme.example"));
  // Without an app header the caller's own default app is used, never the demo tenant's.
  auto res = http.Get("/v1/paas", {{"Authorization", ann}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body.find("svc-web"), std::string::npos) << res->body;
  res = http.Get("/v1/paas", {{"Authorization", ann}, {"X-Orbelin-App", "app_default"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = http.Get("/api/paas/svc-web", {{"Authorization", ann}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 200) << res->body;

  // Over gRPC the same: the demo tenant's apps are closed to Ann, her own is open.
  auto env = sandbox_.Env();
  env["ORBELIN_TOKEN"] = support::Bare(sandbox_.Token("1h", "ann@acme.example"));
  auto r = support::RunBinary({"instance", "list", "--app", "app_default"}, home_.Path(), env);
  EXPECT_EQ(
      r.err,
      "error: rpc error: code = PermissionDenied desc = app app_default is not open to you\n");
  r = support::RunBinary({"instance", "create", "--name", "a", "--app", "app_acme", "--wait"},
                         home_.Path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  env["ORBELIN_TOKEN"] = support::Bare(sandbox_.Token());
  r = support::RunBinary({"instance", "list", "--app", "app_acme"}, home_.Path(), env);
  EXPECT_EQ(r.status, 1);
  r = support::RunBinary({"instance", "list"}, home_.Path(), env);
  EXPECT_EQ(r.out, "ID  NAME  TYPE  REGION  STATE\n");
}

TEST_F(Hostile, ARotatedRefreshTokenComesBackWithinTheReuseInterval) {
  // A refresh token of a real sign-in: authorisation code with PKCE, as the CLI gets one.
  httplib::Client http(sandbox_.Base());
  const auto [verifier, challenge] = crypto::NewPKCE();
  const std::string redirect = "http://127.0.0.1:1/callback";
  auto chosen =
      http.Post("/iam/common/authorize", httplib::Params{{"client_id", "brellow-cli"},
                                                         {"redirect_uri", redirect},
                                                         {"response_type", "code"},
                                                         {"state", "s"},
                                                         {"code_challenge", challenge},
                                                         {"code_challenge_method", "S256"},
                                                         {"user", "u_demo"}});
  ASSERT_TRUE(chosen);
  const std::string location = chosen->get_header_value("Location");
  const std::string code = location.substr(location.find("code=") + 5, 43);
  const auto grant = [&](const httplib::Params& form) {
    auto res = http.Post("/iam/common/token", form);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  nlohmann::json answer = grant({{"grant_type", "authorization_code"},
                                 {"client_id", "brellow-cli"},
                                 {"code", code},
                                 {"redirect_uri", redirect},
                                 {"code_verifier", verifier}});
  const std::string first = answer.value("refresh_token", "");
  ASSERT_FALSE(first.empty()) << answer.dump();
  const auto refresh = [&](const std::string& token) {
    return grant(
        {{"grant_type", "refresh_token"}, {"client_id", "brellow-cli"}, {"refresh_token", token}});
  };
  // The client lost the answer of its refresh and sends the old token again: it gets the same
  // successor, however often it asks, and the sign-in goes on without forking.
  const std::string lost = refresh(first).value("refresh_token", "");
  ASSERT_FALSE(lost.empty());
  for (int i = 0; i < 5; ++i) {
    answer = refresh(first);
    EXPECT_EQ(answer.value("refresh_token", ""), lost) << answer.dump();
  }
  // Once the successor has rotated on, the spent token leads to its current descendant.
  const std::string next = refresh(lost).value("refresh_token", "");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(refresh(first).value("refresh_token", ""), next);
  EXPECT_EQ(refresh(lost).value("refresh_token", ""), next);
  answer = refresh(next);
  EXPECT_FALSE(answer.value("refresh_token", "").empty()) << answer.dump();
}

// A request body gRPC cannot parse is the caller's fault: InvalidArgument, not Internal.
TEST_F(Hostile, UnparsableRequestsAreInvalidArguments) {
  auto channel =
      grpc::CreateChannel(sandbox_.Env().at("ORBELIN_GRPC"), grpc::InsecureChannelCredentials());
  const grpc::internal::RpcMethod method("/orbelin.v1.StorageService/GetVolume",
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  for (const std::string& body : {std::string("\xff\xff\xff\xff", 4),         // not protobuf
                                  std::string("\x0a\x03\xff\xfe\xfd", 5)}) {  // id not UTF-8
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1), answer;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), method, &ctx, request, &answer);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  }
}

TEST(HostileData, PrivateFolderAndOneServerPerFolder) {
  support::TempDir data;
  const std::string dir = data.Path() + "/state";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  support::Sandbox sandbox(dir);
  // A folder the sandbox did not make keeps its mode; every file it writes there is private.
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* name : {"sandbox.db", "signing-key.pem", "sandbox.pid"}) {
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::string pid = [&] {
    std::ifstream in(dir + "/sandbox.pid");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();

  // A second server on the same folder refuses with one line and leaves the first alone.
  FILE* p = popen(
      (support::Sandbox::SandboxPath() +
       " --grpc 127.0.0.1:" + std::to_string(support::FreePort()) +
       " --http 127.0.0.1:" + std::to_string(support::FreePort()) + " --data " + dir + " 2>&1")
          .c_str(),
      "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_NE(pclose(p), 0);
  EXPECT_EQ(out, "orbelin-sandbox: another orbelin-sandbox is serving " + dir +
                     "; stop it first (orbelin-sandbox stop --data " + dir + ")\n");
  std::ifstream in(dir + "/sandbox.pid");
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), pid);
}

TEST(HostileData, RequestPathsCannotForgeLogLines) {
  support::TempDir data;
  const std::string dir = data.Path() + "/state";
  {
    support::Sandbox sandbox(dir);
    httplib::Client http(sandbox.Base());
    http.Get("/api/x%0a2026-01-01T00:00:00Z%20http%20GET%20/forged%20200%1b[31m");
  }
  std::ifstream in(dir + ".log");
  std::stringstream log;
  log << in.rdbuf();
  const std::string text = log.str();
  EXPECT_EQ(text.find("\n2026-01-01T00:00:00Z http GET /forged"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("/api/x\\n2026-01-01T00:00:00Z http GET /forged 200\\x1b[31m"),
            std::string::npos)
      << text;
}

// The console's cookie for a sign-in as user, through the identity page as a browser goes.
std::string ConsoleSignIn(httplib::Client& http, const std::string& user) {
  const auto login = http.Get("/console/login");
  if (!login || login->status != 302) return "";
  const std::string state_cookie = login->get_header_value("Set-Cookie");
  const std::string location = login->get_header_value("Location");
  const std::string query = location.substr(location.find('?') + 1);
  const auto authorized = http.Post("/iam/common/authorize", query + "&user=" + user,
                                    "application/x-www-form-urlencoded");
  if (!authorized || authorized->status != 302) return "";
  std::string back = authorized->get_header_value("Location");
  back = back.substr(back.find("/console"));
  const auto done = http.Get(back, {{"Cookie", state_cookie.substr(0, state_cookie.find(';'))}});
  if (!done) return "";
  const std::string cookie = done->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Sign-ins any local process can make as one user never sign another user out of the console.
TEST_F(Hostile, ConsoleSignInsAsOneUserKeepAnothersSession) {
  httplib::Client http(sandbox_.Base());
  const std::string operator_cookie = ConsoleSignIn(http, "u_ops");
  ASSERT_FALSE(operator_cookie.empty());
  std::string first_demo;
  for (int i = 0; i < 1100; ++i) {
    const std::string c = ConsoleSignIn(http, "u_demo");
    ASSERT_FALSE(c.empty()) << i;
    if (i == 0) first_demo = c;
  }
  const auto session = http.Get("/console/api/session", {{"Cookie", operator_cookie}});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200) << session->body;
  // The user signing in again and again loses only their own oldest sessions.
  const auto dropped = http.Get("/console/api/session", {{"Cookie", first_demo}});
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->status, 200);
}

}  // namespace
