/*
 * Drives a rest::Client against in-process HTTP servers and checks both ends: the requests a
 * server recorded, and the value or the error text the caller got. A server answers either from a
 * handler given to it or from replies scripted per method and path, and ErrorOf turns a thrown
 * error into its text, empty when nothing was thrown. Cases that sit through the client's retry
 * pauses run under std::async so that the pauses overlap. TLS is tried against a raw socket
 * listener that counts the connections it accepts.
 */
#include "rest/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/cli.h"
#include "support/http_server.h"

namespace {

using support::Reply;

using support::ErrorOf;

// Carries no deadline of its own; tests that need one derive a context from it with
// net::WithTimeout.
const net::Context kCtx = net::Context::Background();

TEST(Do, HeadersTokenAndBase) {
  support::FakeHttpServer server([](const support::RecordedRequest&) { return Reply{200, "{}"}; });
  // Numbers each token the source hands out: tok-1 on the first request and tok-2 on the second
  // show that the source is asked again for each request rather than once in New.
  int calls = 0;
  // The surplus slashes must be dropped from the base, or the first target would be recorded as
  // ////api/auth/me.
  auto client = rest::Client::New(
      server.Base() + "///", [&](const net::Context&) { return "tok-" + std::to_string(++calls); });
  client->Me(kCtx);
  client->App = "a1";
  client->RenameService(kCtx, "s1", "new name");
  const auto reqs = server.Requests();
  // An ASSERT, because the lines below index reqs[0] and reqs[1].
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/auth/me");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  // A GET has no body and so no content type; App was still empty when it was sent, so the app
  // header is left out altogether rather than sent empty.
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[0].headers.count("x-orbelin-app"), 0u);
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].target, "/api/paas/s1");
  EXPECT_EQ(reqs[1].body, R"({"name":"new name"})");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].Header("x-orbelin-app"), "a1");
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer tok-2");
  // Services sends the app it is given, not App; none when empty.
  client->Services(kCtx, "");
  // App is still a1 here, so a missing header shows that the argument alone decides.
  EXPECT_EQ(server.Requests().back().headers.count("x-orbelin-app"), 0u);
  client->Services(kCtx, "other");
  EXPECT_EQ(server.Requests().back().Header("x-orbelin-app"), "other");

  // A failing token source: nothing reaches the network.
  auto refused = rest::Client::New(server.Base(), [](const net::Context&) -> std::string {
    throw orbelin::Error("not signed in; run orbelin login");
  });
  EXPECT_EQ(ErrorOf([&] { refused->Me(kCtx); }), "not signed in; run orbelin login");
  // Two requests from the start and two from Services make four; the refused Me adds none.
  EXPECT_EQ(server.Requests().size(), 4u);
}

// A redirect to another host gets the request without the bearer token; a forked client (one
// per worker of a side-by-side fetch) has a connection of its own and the same app and token.
TEST(Do, TheTokenStaysWithItsHostAndForksKeepAppAndToken) {
  // Declared before the server whose handler refers to it, so it is destroyed after that server.
  support::FakeHttpServer other([](const support::RecordedRequest&) { return Reply{200, "{}"}; });
  support::FakeHttpServer server([&other](const support::RecordedRequest& r) {
    if (r.path == "/api/auth/me") {
      return Reply{
          302,
          "",
          "text/plain",
          {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/elsewhere"}}};
    }
    return Reply{200, R"({"services":[]})"};
  });
  auto client =
      rest::Client::New(server.Base(), [](const net::Context&) { return std::string("tok"); });
  client->Me(kCtx);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].path, "/elsewhere");
  EXPECT_EQ(other.Requests()[0].headers.count("authorization"), 0u);

  // Set before Fork, which is where the fork gets its app from; the request below goes out through
  // the fork alone.
  client->App = "a1";
  auto fork = client->Fork();
  fork->Do(kCtx, "GET", "/v1/paas", nullptr, nullptr);
  const auto last = server.Requests().back();
  EXPECT_EQ(last.Header("authorization"), "Bearer tok");
  EXPECT_EQ(last.Header("x-orbelin-app"), "a1");
  EXPECT_EQ(fork->Base(), client->Base());
}

TEST(Do, ABodyNeverFollowsARedirect) {
  support::FakeHttpServer other;  // any request reaching it fails the test
  support::FakeHttpServer server;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.Port()) + "/x";
  // A 307 keeps the method and the body, so following it would deliver the new name to the other
  // server. The client reports the redirect as an error instead.
  server.Script("PATCH", "/api/tenants/t1", {307, "", "text/plain", {{"Location", elsewhere}}});
  // A relative Location resolves against the same origin, so this redirect may be followed.
  server.Script("GET", "/api/tenants/t2", {302, "", "text/plain", {{"Location", "/api/auth/me"}}});
  server.Script("GET", "/api/auth/me", {200, R"({"id":"u1"})"});
  auto client =
      rest::Client::New(server.Base(), [](const net::Context&) { return std::string("tok"); });
  EXPECT_EQ(ErrorOf([&] { client->RenameTenant(kCtx, "t1", "x"); }),
            "the API answered 307 Temporary Redirect");
  // Within the origin a GET follows, credentials and all.
  client->Do(kCtx, "GET", "/api/tenants/t2", nullptr, nullptr);
  // at(0) throws if the redirect was not followed, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(server.Requests("GET", "/api/auth/me").at(0).Header("authorization"), "Bearer tok");
}

TEST(Do, PathsAndQueries) {
  support::FakeHttpServer server([](const support::RecordedRequest&) { return Reply{200, ""}; });
  // With no token source the client sends no authorization header at all, which the last check of
  // this test confirms.
  auto c = rest::Client::New(server.Base(), nullptr);
  c->Workload(kCtx, "a/b c");
  c->Pods(kCtx, "s", "my app");
  c->Pods(kCtx, "s", "");
  // A tail of 0 or below is left out, as are an empty container and a false previous, so this call
  // has no query string.
  c->Logs(kCtx, "s", "", 0, false);
  c->Logs(kCtx, "s", "web", 200, true);
  c->Logs(kCtx, "s", "", -1, true);
  c->Deployment(kCtx, "s", "d/1");
  c->RenameTenant(kCtx, "t/1", "Acme");
  std::vector<std::string> targets;
  for (const auto& r : server.Requests()) targets.push_back(r.method + " " + r.target);
  // A path segment escapes a slash as %2F and a space as %20, so an id cannot add a segment; in a
  // query the space becomes a plus. The parameters come out in alphabetical order.
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "GET /api/paas/a%2Fb%20c/workload", "GET /api/paas/s/pods?container=my+app",
                "GET /api/paas/s/pods", "GET /api/paas/s/logs",
                "GET /api/paas/s/logs?container=web&previous=true&tail=200",
                "GET /api/paas/s/logs?previous=true", "GET /api/paas/s/deployments/d%2F1",
                "PATCH /api/tenants/t%2F1"}));
  EXPECT_EQ(server.Requests().front().headers.count("authorization"), 0u);
}

TEST(Do, RefusedAnswers) {
  // Longer than the 300 characters an error quotes. The two leading spaces are trimmed first, so
  // the quote is <html> and 294 of the x's.
  const std::string html = "  <html>" + std::string(400, 'x') + "</html>";
  // The text is taken from error, then from message if error is empty, then from the raw body. An
  // error that is not a string, such as 5, also falls back to the whole body even though message
  // is usable. A status without a known reason phrase, 599, leaves a trailing space.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{403, R"({"error":"quota exceeded","message":"ignored"})"}, "quota exceeded (403)"},
      {{409, R"({"error":"","message":"not yours"})"}, "not yours (409)"},
      {{400, R"({})"}, "{} (400)"},
      {{400, R"({"error":5,"message":"x"})"}, R"({"error":5,"message":"x"} (400))"},
      {{502, html, "text/html"}, html.substr(2, 300) + " (502)"},
      {{503, ""}, "the API answered 503 Service Unavailable"},
      {{599, ""}, "the API answered 599 "},
      {{404, "service not found\n", "text/plain"}, "service not found (404)"},
      // Without a message, what was asked is what was wrong.
      {{404, ""}, "the API answered 404 Not Found to GET /api/paas/s1/events"},
      {{405, ""}, "the API answered 405 Method Not Allowed to GET /api/paas/s1/events"},
  };
  // The cases a GET retries wait out their backoff: all at once.
  std::vector<std::future<void>> running;
  for (const auto& [reply, want] : cases) {
    // The init captures give each task its own copy of the case, independent of the loop
    // variables.
    running.push_back(std::async(std::launch::async, [reply = reply, want = want] {
      support::FakeHttpServer server([r = reply](const support::RecordedRequest&) { return r; });
      auto c = rest::Client::New(server.Base(), nullptr);
      try {
        c->Events(kCtx, "s1");
        // Without this, a refusal wrongly taken as success would pass unnoticed.
        ADD_FAILURE() << want;
      } catch (const rest::Error& e) {
        EXPECT_EQ(std::string(e.what()), want);
        EXPECT_EQ(e.Status, reply.status);
      }
    }));
  }
  // get rethrows whatever a task threw other than rest::Error; merely destroying the future would
  // drop it.
  for (auto& r : running) r.get();
}

TEST(Do, LenientDecodingAndItsLimits) {
  struct Case {
    Reply reply;
    // Matched as a prefix, so a case can leave out the parser's own wording after the colon.
    std::string error;  // "" for success
    size_t pods;
  };
  // A null list reads as empty, while a null element still counts as a pod, hence 2. Unknown keys
  // are skipped, but a known key of the wrong type is an error. The last body is valid JSON padded
  // with 17 MiB of spaces, so only its size can refuse it.
  const std::vector<Case> cases = {
      {{204, ""}, "", 0},
      {{200, "  \n "}, "", 0},
      {{200, R"({"pods":null,"extra":[1,2]})"}, "", 0},
      {{200, R"({"pods":[{"name":"p1","restarts":2,"ready":true,"unknown":{}},null]})"}, "", 2},
      {{200, R"({"pods":[{"name":5}]})"},
       "read the answer to GET /api/paas/s1/pods: json: cannot unmarshal number into Go struct "
       "field Pod.name of type string",
       0},
      {{200, R"({"pods":[{"restarts":1.5}]})"},
       "read the answer to GET /api/paas/s1/pods: json: cannot unmarshal number 1.5 into Go "
       "struct field Pod.restarts of type int64",
       0},
      {{200, R"({"pods":[{"name":"p1")"}, "read the answer to GET /api/paas/s1/pods: ", 0},
      {{200, "<html>oops</html>", "text/html"}, "read the answer to GET /api/paas/s1/pods: ", 0},
      {{200, R"({"pods":[)" + std::string(17 << 20, ' ') + "]}"},
       "the answer to GET /api/paas/s1/pods is larger than 16 MiB",
       0},
  };
  for (const Case& c : cases) {
    support::FakeHttpServer server([r = c.reply](const support::RecordedRequest&) { return r; });
    auto client = rest::Client::New(server.Base(), nullptr);
    // Stays empty when the call throws, which is why the failing cases expect 0 pods.
    std::vector<wire::Pod> pods;
    const std::string err = ErrorOf([&] { pods = client->Pods(kCtx, "s1", ""); });
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    // Needed beside the prefix check: an empty expected prefix matches any error text.
    EXPECT_EQ(err.empty(), c.error.empty()) << err;
    EXPECT_EQ(pods.size(), c.pods);
  }
}

TEST(Do, TransportFailures) {
  // Tried again with pauses until it gives up: meanwhile the other cases run.
  auto refused = std::async(std::launch::async, [] {
    // The trailing slash is dropped from the address in the message as well as from the URL.
    auto nowhere = rest::Client::New("http://127.0.0.1:1/", nullptr);
    return ErrorOf([&] { nowhere->Me(kCtx); });
  });
  auto schemeless = rest::Client::New("api.example.com", nullptr);
  EXPECT_EQ(ErrorOf([&] { schemeless->Me(kCtx); }),
            "reach api.example.com: Get \"api.example.com/api/auth/me\": unsupported protocol "
            "scheme \"\"");
  // Answers after 1500 ms, well past the 200 ms the context allows, so the deadline always ends
  // the call first.
  support::FakeHttpServer slow([](const support::RecordedRequest&) {
    return Reply{200, "{}", "application/json", {}, std::chrono::milliseconds(1500)};
  });
  auto c = rest::Client::New(slow.Base(), nullptr);
  auto [ctx, cancel] = net::WithTimeout(kCtx, std::chrono::milliseconds(200));
  EXPECT_EQ(ErrorOf([&, &ctx = ctx] { c->Me(ctx); }),
            "reach " + slow.Base() + ": Get \"" + slow.Base() +
                "/api/auth/me\": context deadline exceeded");
  // rfind from position 0 is a prefix test; the reason after the last colon is left open.
  EXPECT_EQ(
      refused.get().rfind("reach http://127.0.0.1:1: Get \"http://127.0.0.1:1/api/auth/me\": ", 0),
      0u);
}

TEST(Do, GetsSurviveTransientFaultsAndWritesAreSentOnce) {
  // A lasting fault is reported after five tries; a refusal is not tried again. (Under way
  // while the rest runs: the tries' pauses take the time.)
  support::FakeHttpServer down([](const support::RecordedRequest& r) {
    // One server plays both parts: Me meets a 504, which is retried, and other paths meet a 404,
    // which is not.
    return Reply{r.path == "/api/auth/me" ? 504 : 404, ""};
  });
  // The task uses down by reference. The future is declared after it, and a future from std::async
  // waits in its destructor, so the server outlives the task even if the test ends early.
  auto lasting = std::async(std::launch::async, [&down] {
    auto c = rest::Client::New(down.Base(), nullptr);
    return ErrorOf([&] { c->Me(kCtx); });
  });
  // Two gateway failures, then the answer: one GET succeeds after three tries.
  support::FakeHttpServer server;
  // Replies scripted for the same method and path are used up in order, one per try.
  server.Script("GET", "/api/auth/me", {502, ""});
  server.Script("GET", "/api/auth/me", {503, ""});
  server.Script("GET", "/api/auth/me", {200, R"({"id":"u1"})"});
  server.Script("PATCH", "/api/tenants/t1", {503, ""});
  auto client = rest::Client::New(server.Base(), nullptr);
  EXPECT_EQ(client->Me(kCtx).ID, "u1");
  EXPECT_EQ(server.Requests("GET", "/api/auth/me").size(), 3u);
  EXPECT_EQ(ErrorOf([&] { client->RenameTenant(kCtx, "t1", "x"); }),
            "the API answered 503 Service Unavailable");
  // The same 503 that a GET rides out is final for a PATCH: the server may already have acted on
  // it, and a second copy could repeat the change.
  EXPECT_EQ(server.Requests("PATCH", "/api/tenants/t1").size(), 1u);

  EXPECT_EQ(lasting.get(), "the API answered 504 Gateway Timeout");
  // Read only after lasting.get(), when the retries are over and the count is final.
  EXPECT_EQ(down.Requests().size(), 5u);
  auto c = rest::Client::New(down.Base(), nullptr);
  ErrorOf([&] { c->Events(kCtx, "s1"); });
  // Five tries of Me plus a single Events request, whose 404 is not retried.
  EXPECT_EQ(down.Requests().size(), 6u);

  // A connection refused is a transient fault too, within the context's time.
  auto nowhere = rest::Client::New("http://127.0.0.1:1", nullptr);
  // The deadline cuts the retries short, and the error must still name the address that could not
  // be reached.
  auto [ctx, cancel] = net::WithTimeout(kCtx, std::chrono::milliseconds(300));
  EXPECT_NE(ErrorOf([&, &ctx = ctx] { nowhere->Me(ctx); }).find("reach http://127.0.0.1:1"),
            std::string::npos);
}

// A loopback listener that answers every connection in plaintext HTTP and closes it, counting
// the connections: what an https:// address meets at a plaintext port.
class PlaintextListener {
 public:
  // The port in addr stays 0, so the system picks a free one and getsockname reads it back. The
  // thread starts last, once fd_ and port_ are set.
  PlaintextListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the socket down.
        if (c < 0) return;
        // Counted before the answer is written, so a client that has seen the answer finds its
        // connection already in the count.
        ++accepted_;
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(c, answer, sizeof answer - 1);
        close(c);
      }
    });
  }
  // shutdown makes a blocked accept return, which close alone does not do on Linux, so without it
  // join could wait forever. The join is required because destroying a joinable std::thread ends
  // the program.
  ~PlaintextListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1, port_ = 0;
  // Atomic because the accept thread adds to it while the test reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// TLS against a plaintext port cannot heal: a GET is not tried again, and says so plainly.
TEST(Do, TLSFailuresAreNotTriedAgain) {
  PlaintextListener plaintext;
  auto c = rest::Client::New("https://127.0.0.1:" + std::to_string(plaintext.Port()), nullptr);
  const std::string err = ErrorOf([&] { c->Me(kCtx); });
  EXPECT_NE(err.find("the server does not speak TLS on this port"), std::string::npos) << err;
  // Each try would open a connection of its own, so a count of one means there was no retry.
  EXPECT_EQ(plaintext.Accepted(), 1);
}

TEST(Do, AnAnswerPastTheBoundIsAnError) {
  support::FakeHttpServer server([](const support::RecordedRequest&) {
    // The two quotes take the body to kMaxAnswer plus 2 bytes, just past the bound.
    return Reply{200, "\"" + std::string(rest::kMaxAnswer, 'x') + "\""};
  });
  auto client = rest::Client::New(server.Base(), nullptr);
  std::string got;
  EXPECT_EQ(ErrorOf([&] {
              client->Do(kCtx, "GET", "/big", nullptr, [&](const std::string& b) { got = b; });
            }),
            "the answer to GET /big is larger than 16 MiB");
  // The callback must not run on a cut-off body; an answer that is too large is refused whole.
  EXPECT_EQ(got, "");
}

TEST(Deploy, BodyLeavesOutEmptyKeys) {
  support::FakeHttpServer server([](const support::RecordedRequest&) {
    return Reply{202, R"({"deploymentId":"d-1"})"};
  });
  auto c = rest::Client::New(server.Base(), nullptr);
  EXPECT_EQ(c->Deploy(kCtx, "s1", {}), "d-1");
  c->Deploy(kCtx, "s1", {.Service = "web"});
  c->Deploy(kCtx, "s1", {.Compose = "services:\n  a: {image: x<y>}\n"});
  const auto reqs = server.Requests();
  // With nothing set the body is still an empty JSON object, not an empty body.
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].body, R"({"service":"web"})");
  EXPECT_EQ(reqs[2].body, R"({"compose":"services:\n  a: {image: x\u003cy\u003e}\n"})");
  EXPECT_EQ(reqs[0].target, "/api/paas/s1/deploy");
}

}  // namespace
