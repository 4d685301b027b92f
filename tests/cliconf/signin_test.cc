/*
 * Drives a sign-in from start to end against a fake identity provider, with a plain HTTP client in
 * place of the browser. SignInWith hands SignIn a callback that plays the user with the URL it is
 * given, then gathers session, error and status text for the checks. The callback browses before
 * it returns, so the loopback port must already be answering by then. The cases cover the full
 * exchange, refused and stray callbacks, a failing or unreachable provider and the deadline.
 */
#include "cliconf/signin.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "crypto/crypto.h"
#include "net/http.h"
#include "support/idp.h"

namespace {

using namespace std::chrono_literals;

// What a browser does with a URL: GET it, following redirects; the page it ends on.
std::string Browse(const std::string& url, int* status = nullptr,
                   const std::string& method = "GET") {
  net::HttpClient http(5000ms);
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  auto resp = http.Do(net::Context::Background(), req, 1 << 20);
  if (status) *status = resp.status;
  return resp.body;
}

// A missing name gives "", the same as an empty value.
std::string Param(const std::string& url, const std::string& name) {
  const size_t q = url.find('?');
  auto form = support::ParseForm(url.substr(q + 1));
  return form.count(name) ? form[name][0] : "";
}

struct SignInRun {
  std::string status;
  std::string error;
  cliconf::Session session;
  std::string url;
};

// Errors become text in the result, so a test can compare success and failure alike; the limit
// bounds the wait if no answer comes.
SignInRun SignInWith(support::FakeIdp& idp, const std::function<void(const std::string&)>& browser,
                     std::chrono::milliseconds limit = 10s) {
  SignInRun r;
  std::ostringstream status;
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), limit);
  try {
    r.session = cliconf::SignIn(
        ctx, idp.Base() + "/",
        [&](const std::string& url) {
          r.url = url;
          if (browser) browser(url);
        },
        status);
  } catch (const orbelin::Error& e) {
    r.error = e.what();
  }
  r.status = status.str();
  // If the callback was never called, the URL is taken from the status text: it follows two spaces
  // and runs to the end of its line.
  if (r.url.empty() && r.status.find("  http") != std::string::npos) {
    const size_t a = r.status.find("  http") + 2;
    r.url = r.status.substr(a, r.status.find('\n', a) - a);
  }
  return r;
}

const std::string kSignedIn =
    cliconf::callbackPage("You are signed in. You can close this tab and return to the terminal.");

TEST(SignIn, CompletesThroughTheBrowserAndLoopbackCallback) {
  support::FakeIdp idp;
  std::string page;
  SignInRun r = SignInWith(idp, [&](const std::string& url) { page = Browse(url); });
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.session.Email, "user@example.com");
  EXPECT_EQ(r.session.Token, idp.LastAccessToken());
  EXPECT_FALSE(r.session.RefreshToken.empty());
  EXPECT_EQ(page, kSignedIn);
  EXPECT_EQ(r.status,
            "Opening the sign-in page in your browser. If it does not open, visit:\n\n  " + r.url +
                "\n\n");
  // The URL: the provider's authorisation endpoint, the public client, the loopback redirect.
  EXPECT_EQ(r.url.rfind(idp.Issuer("common") + "/authorize?client_id=brellow-cli&", 0), 0u);
  const std::string redirect = Param(r.url, "redirect_uri");
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect.substr(redirect.size() - 9), "/callback");
  EXPECT_EQ(Param(r.url, "state").size(), 22u);
  EXPECT_EQ(Param(r.url, "nonce"), "");
  // The exchange proves the PKCE verifier behind the challenge.
  const auto token = idp.Requests("POST", "/iam/common/token").back();
  // The challenge in the URL is the base64url SHA-256 of the verifier, and the verifier itself
  // goes out with the token request, which ties the exchange to the sign-in that began it.
  EXPECT_EQ(crypto::Base64URLEncode(crypto::SHA256(token.Form("code_verifier"))),
            Param(r.url, "code_challenge"));
  EXPECT_EQ(token.Form("redirect_uri"), redirect);
  // Afterwards the port is closed.
  EXPECT_THROW(Browse(redirect + "?state=x"), orbelin::Error);
}

// The answers go straight to the callback, past the provider's own page. Each must end the sign-in
// with its error, show the same text on the page and lead to no token request.
TEST(SignIn, CallbackOutcomes) {
  struct Case {
    std::string name;
    std::string query;  // STATE stands for the right state
    std::string error;
  };
  // In the second row the error wins over a code that came with it.
  const std::vector<Case> cases = {
      {"provider error with description",
       "state=STATE&error=access_denied&error_description=You+said+%3Cno%3E+%26+left",
       "sign-in failed: You said <no> & left"},
      {"provider error alone", "state=STATE&error=access_denied&code=c1",
       "sign-in failed: access_denied"},
      {"no code", "state=STATE", "the sign-in answer has no code"},
  };
  for (const Case& c : cases) {
    support::FakeIdp idp;
    std::string page;
    SignInRun r = SignInWith(idp, [&](const std::string& url) {
      std::string q = c.query;
      // The right state is known only once the URL is. The search is case-sensitive, so it passes
      // over the parameter's name "state".
      if (auto p = q.find("STATE"); p != std::string::npos) q.replace(p, 5, Param(url, "state"));
      page = Browse(Param(url, "redirect_uri") + "?" + q);
    });
    EXPECT_EQ(r.error, c.error) << c.name;
    std::string escaped = c.error;
    // "&" comes first, or the "&" of "&lt;" would be escaped again. Searching on from p + 2 steps
    // past the new "&"; "<no> & left" ends as "&lt;no&gt; &amp; left".
    for (auto [from, to] : {std::pair{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}}) {
      for (size_t p = escaped.find(from); p != std::string::npos; p = escaped.find(from, p + 2)) {
        escaped.replace(p, 1, to);
      }
    }
    EXPECT_EQ(page, cliconf::callbackPage(c.error)) << c.name;
    EXPECT_NE(page.find(escaped), std::string::npos) << c.name;
    EXPECT_TRUE(idp.Requests("POST", "/iam/common/token").empty()) << c.name;
  }
}

// Anything on the machine can reach the callback port: answers without this sign-in's state
// get a page that says so and change nothing; the browser's answer still completes the sign-in,
// and after it nothing else counts.
TEST(SignIn, StrayCallbacksAreIgnoredAndTheRealOneDecides) {
  support::FakeIdp idp;
  const std::string ignored = cliconf::callbackPage(
      "This answer does not belong to the sign-in that is waiting; it was ignored.");
  std::string real, after;
  SignInRun r = SignInWith(idp, [&](const std::string& url) {
    const std::string cb = Param(url, "redirect_uri");
    int status = 0;
    // Cuts the 9 characters of "/callback" to ask the same port for another path.
    EXPECT_EQ(Browse(cb.substr(0, cb.size() - 9) + "/other", &status), "");
    EXPECT_EQ(status, 404);
    Browse(cb, &status, "POST");
    EXPECT_EQ(status, 405);
    for (const std::string query :
         {"?state=x&code=c1", "?code=c1", "?state=x&error=access_denied"}) {
      EXPECT_EQ(Browse(cb + query, &status), ignored) << query;
      EXPECT_EQ(status, 200);
    }
    Browse(cb + "?state=x", &status, "HEAD");
    EXPECT_EQ(status, 200);
    real = Browse(url);
    // Has the right state but comes after the deciding answer: its error must not undo the
    // sign-in.
    after = Browse(cb + "?state=" + Param(url, "state") + "&error=access_denied");
  });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.session.Email, "user@example.com");
  EXPECT_EQ(real, kSignedIn);
  // One exchange in all: the code c1 of the stray answers was not redeemed.
  EXPECT_EQ(idp.Requests("POST", "/iam/common/token").size(), 1u);
}

TEST(SignIn, ExchangeFailureAndUnreachableProvider) {
  support::FakeIdp idp;
  idp.Script("POST", "/iam/common/token", {400, R"({"error":"invalid_grant"})"});
  SignInRun r = SignInWith(idp, [&](const std::string& url) { Browse(url); });
  EXPECT_EQ(r.error, "finish sign-in: iam: invalid_grant");

  // Discovery fails before there is a URL to show, so the null callback is not needed and the
  // status stays empty.
  std::ostringstream status;
  try {
    cliconf::SignIn(net::Context::Background(), "http://127.0.0.1:1", nullptr, status);
    ADD_FAILURE();
  } catch (const orbelin::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("reach the identity service: iam: discovery: Get ", 0),
              0u)
        << e.what();
  }
  EXPECT_EQ(status.str(), "");
}

// With no browser callback nobody answers, so the 400 ms deadline is what ends the wait. The URL
// then comes from the status text, and its redirect address must no longer answer.
TEST(SignIn, DeadlineEndsTheWaitAndClosesThePort) {
  support::FakeIdp idp;
  std::ostringstream status;
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), 400ms);
  std::string error;
  try {
    cliconf::SignIn(ctx, idp.Base(), nullptr, status);
  } catch (const orbelin::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "sign-in timed out");
  const std::string text = status.str();
  const size_t a = text.find("  http") + 2;
  const std::string url = text.substr(a, text.find('\n', a) - a);
  EXPECT_THROW(Browse(Param(url, "redirect_uri") + "?state=x"), orbelin::Error);
}

}  // namespace
