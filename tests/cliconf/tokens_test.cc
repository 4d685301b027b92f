/*
 * Checks how the CLI gets a bearer token, either from a session saved on disk or from a service
 * principal. Tests build a Home, seed it with a stored session or environment variables, call into
 * cliconf, then compare the result with what the loopback servers recorded and with what is left
 * in the config file. A session goes through accessCurrent first, and a refresh goes out only when
 * that says no and a refresh token exists. Principal tokens are held in a cache, so several tests
 * count requests to tell a reused token from a new one, and changing the order of calls changes
 * those counts.
 */
#include "cliconf/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "cliconf/tokens_internal.h"
#include "support/cli.h"
#include "support/idp.h"
#include "text/timefmt.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::ErrorOf;

// HOME in a fresh folder, no ORBELIN_* variables, a loopback identity provider as REST base.
struct Home {
  support::IsolatedHome home;
  support::FakeIdp idp;
  void Set(const std::string& name, const char* value) { home.Set(name, value); }
  // Stores a session that expires after `left`.
  void StoreSession(std::chrono::seconds left, const std::string& refresh = "rt-0") {
    // Starting from the defaults leaves the tenant as it is, which is why TokenRequests looks
    // under common unless told otherwise.
    cliconf::Config c = cliconf::defaultConfig();
    // The trailing slash is deliberate input: requests must still arrive at /iam/common/token,
    // without a doubled slash.
    c.RESTEndpoint = idp.Base() + "/";
    c.Token = "old-token";
    // An empty string stores a session that has no means of being renewed.
    c.RefreshToken = refresh;
    // A negative `left` gives a session that has already expired, so -3600s means an hour ago.
    c.ExpiresAt = text::FormatRFC3339(std::chrono::system_clock::now() + left);
    // A second call in the same test replaces the first session, since both go to the one file
    // under this HOME.
    cliconf::Save(c);
  }
  std::string File() const { return home.Path() + "/.orbelin/config.json"; }
  // Returns the raw bytes, so a comparison also notices a rewrite that changes only the
  // formatting. A file that cannot be opened reads as an empty string.
  std::string Read() const {
    std::ifstream in(File());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The lock file stays behind after a refresh, so its presence means that a lock was taken at
  // some time, not that one is held now.
  bool LockExists() const { return fs::exists(File() + ".lock"); }
  // Counts for one tenant only; a request sent to another tenant does not show up here.
  size_t TokenRequests(const std::string& tenant = "common") const {
    return idp.Requests("POST", "/iam/" + tenant + "/token").size();
  }
};

// The limit is strict: a token counts as current only with more than 60 s left. Text that does not
// parse, has no zone or is empty counts as not current, which leads to a refresh rather than an
// error.
TEST(AccessCurrent, MoreThanSixtySecondsLeft) {
  // The clock is fixed at 2030-01-02T03:00:00Z, which puts the limit at 03:01:00Z.
  const auto now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h;
  // Fractions and offsets count: 03:01:00.5Z leaves 60.5 s and passes, and 04:01:01+01:00 is
  // 03:01:01Z, so 61 s are left.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"2030-01-02T03:01:01Z", true},
      {"2030-01-02T03:01:00Z", false},  // exactly 60 s
      {"2030-01-02T03:01:00.5Z", true},
      {"2030-01-02T02:00:00Z", false},
      {"2030-01-02T04:01:01+01:00", true},
      {"2030-01-02T03:01:01", false},
      {"tomorrow", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cliconf::accessCurrent(text, now), want) << text;
}

TEST(EnsureAccessToken, RefreshesOnceNearExpiryAndSaves) {
  Home h;
  // 30 s is still valid but under the 60 s limit, so the refresh happens before the token has
  // really expired.
  h.StoreSession(30s);
  cliconf::Config c = cliconf::EnsureAccessToken();
  EXPECT_EQ(c.Token, h.idp.LastAccessToken());
  EXPECT_EQ(h.TokenRequests(), 1u);
  const auto req = h.idp.Requests("POST", "/iam/common/token").back();
  // The whole body is compared, so the fields must stay in this order, sorted by name.
  EXPECT_EQ(req.body, "client_id=brellow-cli&grant_type=refresh_token&refresh_token=rt-0");
  // Loading again reads the file, which shows that the new pair was saved and not just returned.
  // The refresh token has rotated from rt-0 to rt-1, so losing it here would leave the next
  // refresh with a spent one.
  const cliconf::Config saved = cliconf::Load();
  EXPECT_EQ(saved.Token, c.Token);
  EXPECT_EQ(saved.RefreshToken, "rt-1");
  EXPECT_TRUE(cliconf::accessCurrent(saved.ExpiresAt, std::chrono::system_clock::now()));
  EXPECT_TRUE(h.LockExists());
  // Now current: no second refresh.
  cliconf::EnsureAccessToken();
  EXPECT_EQ(h.TokenRequests(), 1u);
}

TEST(EnsureAccessToken, RefusedRefreshLeavesTheFileUntouched) {
  Home h;
  h.StoreSession(-3600s);
  // Taken before the call, because the old session has to survive a refusal unchanged.
  const std::string before = h.Read();
  h.idp.Script("POST", "/iam/common/token",
               {400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"});
  // The provider's error code and its description both reach the user, after the advice to log in
  // again.
  EXPECT_EQ(ErrorOf([] { cliconf::EnsureAccessToken(); }),
            "session expired; run orbelin login: iam: invalid_grant: refresh token revoked");
  EXPECT_EQ(h.Read(), before);
}

TEST(EnsureAccessToken, SessionsThatAreNeverRefreshed) {
  Home h;
  // An expired token is handed back as it is, because there is nothing to renew it with.
  h.StoreSession(-3600s, "");  // pasted token: no refresh token
  EXPECT_EQ(cliconf::EnsureAccessToken().Token, "old-token");
  // This session could be refreshed, so the zero count below shows that the environment token is
  // what prevents it.
  h.StoreSession(-3600s);
  h.Set("ORBELIN_TOKEN", "env-token");
  EXPECT_EQ(cliconf::EnsureAccessToken().Token, "env-token");
  EXPECT_EQ(cliconf::AccessToken(net::Context::Background()), "env-token");
  EXPECT_EQ(h.TokenRequests(), 0u);
  EXPECT_FALSE(h.LockExists()) << "no lock is taken when nothing needs refreshing";
}

// RFC 6749, section 6: without a new refresh token the client keeps using the old one.
TEST(EnsureAccessToken, AnswerWithoutRefreshTokenKeepsTheStoredOne) {
  Home h;
  // The fake now leaves refresh_token out of its answers.
  h.idp.refresh_tokens = false;
  h.StoreSession(10s);
  const cliconf::Config c = cliconf::EnsureAccessToken();
  EXPECT_EQ(c.RefreshToken, "rt-0");
  EXPECT_EQ(cliconf::Load().RefreshToken, "rt-0");
  // Proves that a refresh took place; without this, rt-0 could have survived simply because
  // nothing was done.
  EXPECT_NE(cliconf::Load().Token, "old-token");
}

TEST(AccessToken, NotSignedInAndPrincipalPrecedence) {
  Home h;
  EXPECT_EQ(ErrorOf([] { cliconf::AccessToken(net::Context::Background()); }),
            "not signed in; run orbelin login");
  h.StoreSession(3600s);
  // An hour is left, so the stored token is returned without a request.
  EXPECT_EQ(cliconf::AccessToken(net::Context::Background()), "old-token");
  // The session stored above is still current, yet once the principal is set its token is used
  // instead.
  h.Set("ORBELIN_CLIENT_ID", "svc");
  h.Set("ORBELIN_TENANT", "t1");
  h.Set("ORBELIN_CLIENT_SECRET", "s3cret");
  const std::string token = cliconf::AccessToken(net::Context::Background());
  EXPECT_EQ(token, h.idp.LastAccessToken());
  EXPECT_EQ(h.TokenRequests("t1"), 1u);
}

TEST(PrincipalToken, FormCacheAndEndpoint) {
  Home h;
  const auto ctx = net::Context::Background();
  // The space and the slash in the tenant must be escaped to keep it one path segment, and the
  // ampersand in the secret must become %26 or it would start a new form field.
  cliconf::Principal p{.ClientID = "svc", .Tenant = "t 1/x", .Secret = "s&3"};
  const std::string t1 = cliconf::principalToken(ctx, h.idp.Base(), p);
  EXPECT_EQ(cliconf::principalToken(ctx, h.idp.Base(), p), t1);
  auto reqs = h.idp.Requests();
  // ASSERT stops the test here, since the lines below index into the vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/iam/t%201%2Fx/token");
  EXPECT_EQ(reqs[0].body,
            "client_id=svc&client_secret=s%263&grant_type=client_credentials&scope=orbelin");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  // Written with a trailing slash: another cache entry, the same endpoint.
  cliconf::principalToken(ctx, h.idp.Base() + "/", p);
  reqs = h.idp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/iam/t%201%2Fx/token");

  // A token with 61 s left is reused; with 60 s a new one is asked for.
  h.idp.expires_in = 62;
  // Each principal from here on has its own ClientID, so no earlier cache entry can answer for it.
  // They share tenant t1, so the counts add up: 1, then 3, then 4.
  cliconf::Principal q{.ClientID = "svc2", .Tenant = "t1", .Secret = "s"};
  cliconf::principalToken(ctx, h.idp.Base(), q);
  cliconf::principalToken(ctx, h.idp.Base(), q);
  EXPECT_EQ(h.TokenRequests("t1"), 1u);
  // At 60 s the token is already too short-lived to reuse, so both calls ask and the count rises
  // by two.
  h.idp.expires_in = 60;
  cliconf::Principal r{.ClientID = "svc3", .Tenant = "t1", .Secret = "s"};
  cliconf::principalToken(ctx, h.idp.Base(), r);
  cliconf::principalToken(ctx, h.idp.Base(), r);
  EXPECT_EQ(h.TokenRequests("t1"), 3u);
  // No expires_in: five minutes.
  h.idp.expires_in = 0;
  cliconf::Principal s{.ClientID = "svc4", .Tenant = "t1", .Secret = "s"};
  cliconf::principalToken(ctx, h.idp.Base(), s);
  cliconf::principalToken(ctx, h.idp.Base(), s);
  EXPECT_EQ(h.TokenRequests("t1"), 4u);
}

TEST(PrincipalToken, Refusals) {
  // The message prefers error_description, then error, then the HTTP status line. A body that is
  // not usable JSON is never quoted, and a 200 fails too when the token is missing or expires_in
  // is not a number.
  const std::vector<std::pair<support::Reply, std::string>> cases = {
      {{401, R"({"error":"invalid_client"})"}, "sign in as svc: invalid_client"},
      {{400, R"({"error":"invalid_request","error_description":"bad scope"})"},
       "sign in as svc: bad scope"},
      {{500, "<html>down</html>", "text/html"},
       "sign in as svc: the identity service answered 500 Internal Server Error"},
      {{502, ""}, "sign in as svc: the identity service answered 502 Bad Gateway"},
      {{200, "{}"}, "sign in as svc: the identity service answered 200 OK without an access token"},
      {{503, "{}"}, "sign in as svc: the identity service answered 503 Service Unavailable"},
      {{200, R"({"access_token":"x","expires_in":"soon"})"},
       "sign in as svc: the identity service answered 200 OK"},
      // A redirect is the answer: the secret is never posted again, here or elsewhere.
      {{307, "", "text/plain", {{"Location", "/elsewhere"}}},
       "sign in as svc: the identity service answered 307 Temporary Redirect"},
  };
  for (const auto& [reply, want] : cases) {
    Home h;
    h.idp.Script("POST", "/iam/t1/token", reply);
    cliconf::Principal p{.ClientID = "svc", .Tenant = "t1", .Secret = "s"};
    EXPECT_EQ(
        ErrorOf([&] { cliconf::principalToken(net::Context::Background(), h.idp.Base(), p); }),
        want);
  }
  Home h;
  const auto ctx = net::Context::Background();
  // The remaining cases are settled from the principal and the environment, except the last, which
  // needs a failed connection.
  EXPECT_EQ(ErrorOf([&] {
              cliconf::principalToken(ctx, h.idp.Base(), {.ClientID = "a", .Tenant = "t"});
            }),
            "the service principal has no secret; set ORBELIN_CLIENT_SECRET or "
            "ORBELIN_FEDERATION=github");
  // The name is matched exactly, so GitHub with capitals is not github.
  EXPECT_EQ(ErrorOf([&] {
              cliconf::principalToken(ctx, h.idp.Base(),
                                      {.ClientID = "a", .Tenant = "t", .Federation = "GitHub"});
            }),
            "unknown federation \"GitHub\"; the one supported is github");
  EXPECT_EQ(
      ErrorOf([&] {
        cliconf::principalToken(ctx, h.idp.Base(),
                                {.ClientID = "a", .Tenant = "t", .Federation = "github"});
      }),
      "no GitHub OIDC token here: run inside GitHub Actions with permissions: id-token: write");
  // Nothing is expected to listen on port 1. The text after the prefix depends on the system, so
  // only the start is compared: rfind with position 0 returns 0 just when the message begins with
  // it.
  EXPECT_EQ(ErrorOf([&] {
              cliconf::principalToken(ctx, "http://127.0.0.1:1",
                                      {.ClientID = "a", .Tenant = "t", .Secret = "s"});
            }).rfind("sign in as a: Post \"http://127.0.0.1:1/iam/t/token\": ", 0),
            0u);
}

TEST(PrincipalToken, GitHubFederation) {
  Home h;
  support::FakeHttpServer actions([](const support::RecordedRequest&) {
    return support::Reply{200, R"({"count":1,"value":"gh-oidc"})"};
  });
  // The URL already carries an audience in the middle of its query. It must be replaced in place,
  // with the parameters around it kept in order.
  h.Set("ACTIONS_ID_TOKEN_REQUEST_URL",
        (actions.Base() + "/token?api-version=2.0&audience=old&b=1").c_str());
  h.Set("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-token");
  // A secret is set as well, but federation wins and the secret must not be sent.
  cliconf::Principal p{
      .ClientID = "svc", .Tenant = "t1", .Secret = "ignored", .Federation = "github"};
  // The two trailing slashes are dropped, both for the token endpoint and for the audience asked
  // of GitHub.
  cliconf::principalToken(net::Context::Background(), h.idp.Base() + "//", p);
  const auto gh = actions.Requests().back();
  EXPECT_EQ(gh.target,
            "/token?api-version=2.0&audience=" + wire::QueryEscape(h.idp.Base()) + "&b=1");
  EXPECT_EQ(gh.Header("authorization"), "Bearer req-token");
  const auto req = h.idp.Requests("POST", "/iam/t1/token").back();
  // The value from the Actions reply is passed on as the assertion.
  EXPECT_EQ(req.Form("client_assertion"), "gh-oidc");
  EXPECT_EQ(req.Form("client_assertion_type"),
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_EQ(req.form.count("client_secret"), 0u);

  // A second provider has another base URL, so the token cached for the same principal above does
  // not apply.
  Home g;
  support::FakeHttpServer refusing([](const support::RecordedRequest&) {
    return support::Reply{403, R"({"message":"no"})"};
  });
  g.Set("ACTIONS_ID_TOKEN_REQUEST_URL", (refusing.Base() + "/token").c_str());
  g.Set("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-token");
  // Only the status is reported, not the message in GitHub's body.
  EXPECT_EQ(ErrorOf([&] { cliconf::principalToken(net::Context::Background(), g.idp.Base(), p); }),
            "GitHub did not issue an OIDC token (403)");
}

}  // namespace
