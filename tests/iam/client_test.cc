/*
 * Drives the identity client through discovery, authorization URLs, token exchange and refresh,
 * revocation and token verification, mostly against a fake provider on loopback. A fixture ties a
 * provider, a client and a clock together, so a test ages caches and tokens by adding to the clock
 * instead of waiting. Tests script the provider's next answers, call the client, then compare the
 * error text and look at the requests the provider recorded. Request counts show whether a result
 * came from a cache or from the network. The plaintext test swaps the HTTP client for a recording
 * one, because its issuer is an https name that nothing serves.
 */
#include "iam/client.h"

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/idp.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using support::ErrorOf;

// An identity client against the loopback provider with a clock the test moves.
struct Fixture {
  support::FakeIdp idp;
  // Cut to whole seconds, since claims such as exp are built from this value as a count of epoch
  // seconds and a fraction would be lost on the way.
  iam::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Declared after idp, so it is destroyed first and the provider outlives the client that talks
  // to it.
  std::unique_ptr<iam::Client> client;
  net::Context ctx = net::Context::Background();

  explicit Fixture(iam::Config cfg = {}) {
    // Defaults fill just the fields a test leaves empty: the shared "common" tenant and the client
    // id "cli", which is also the audience the tests put in their tokens.
    if (cfg.Issuer.empty()) cfg.Issuer = idp.Issuer("common");
    if (cfg.ClientID.empty()) cfg.ClientID = "cli";
    client = iam::Client::New(cfg);
    // The lambda holds this, so the fixture must stay where it was built while the client is in
    // use. Adding to now takes effect the next time the client asks for the time.
    client->SetClock([this] { return now; });
  }
  // Counts requests under the "common" tenant, scripted failures included; a fixture configured
  // for another tenant would need a different path.
  size_t Fetches(const std::string& what) const {
    return idp.Requests("GET", "/iam/common/" + what).size();
  }
};

TEST(New, ValidatesAndNormalisesTheIssuer) {
  // Surrounding spaces and the final slash are dropped before the issuer is stored, and base is
  // that issuer without its tenant segment. Leaving Scopes unset yields the four defaults.
  auto c = iam::Client::New({.Issuer = "  http://h:1/iam/common/ ", .ClientID = "id"});
  EXPECT_EQ(c->cfg().Issuer, "http://h:1/iam/common");
  EXPECT_EQ(c->base(), "http://h:1/iam");
  EXPECT_EQ(c->cfg().Scopes,
            (std::vector<std::string>{"openid", "profile", "email", "offline_access"}));

  const std::vector<std::pair<iam::Config, std::string>> bad = {
      {{.Issuer = "http://h/iam", .ClientID = "id"},
       R"(iam: issuer must end in /iam/{tenant}, got "http://h/iam")"},
      {{.Issuer = "http://h/iam/", .ClientID = "id"},
       R"(iam: issuer must end in /iam/{tenant}, got "http://h/iam")"},
      {{.Issuer = "http://h/auth/common", .ClientID = "id"},
       R"(iam: issuer must end in /iam/{tenant}, got "http://h/auth/common")"},
      {{.Issuer = "h/iam/common", .ClientID = "id"},
       R"(iam: issuer must be an absolute URL, got "h/iam/common")"},
      {{.Issuer = "http:///iam/common", .ClientID = "id"},
       R"(iam: issuer must be an absolute URL, got "http:///iam/common")"},
      {{.Issuer = "http://h/iam/common", .ClientID = "  "}, "iam: client id is required"},
  };
  for (const auto& [cfg, want] : bad) {
    // The init-capture gives the lambda an ordinary reference, because some compilers refuse to
    // capture a structured binding directly.
    EXPECT_EQ(ErrorOf([&cfg = cfg] { iam::Client::New(cfg); }), want);
  }
}

TEST(Discover, CachesForAnHourAndChecksTheIssuer) {
  Fixture f;
  auto d = f.client->Discover(f.ctx);
  EXPECT_EQ(d.TokenEndpoint, f.idp.Issuer() + "/token");
  // At 3599 s the cached document is still used; the 2 s added below make its age 3601 s, just
  // past the hour, and force a second fetch.
  f.now += 3599s;
  f.client->Discover(f.ctx);
  EXPECT_EQ(f.Fetches(".well-known/openid-configuration"), 1u);
  f.now += 2s;
  f.client->Discover(f.ctx);
  EXPECT_EQ(f.Fetches(".well-known/openid-configuration"), 2u);

  Fixture g;
  const std::string path = "/iam/common/.well-known/openid-configuration";
  // The document is well-formed and names another issuer, so the comparison with the configured
  // issuer is what rejects it.
  g.idp.Script("GET", path, {200, R"({"issuer":"http://evil/iam/common"})"});
  EXPECT_EQ(ErrorOf([&] { g.client->Discover(g.ctx); }),
            "iam: discovery names issuer \"http://evil/iam/common\", configured \"" +
                g.idp.Issuer() + "\"");
  g.idp.ClearScript("GET", path);
  g.client->Discover(g.ctx);  // the rejected document was not cached
  EXPECT_EQ(g.Fetches(".well-known/openid-configuration"), 2u);

  // The expected texts are prefixes, with ISSUER standing for the provider's address, which is
  // known only once a fixture exists.
  const std::vector<std::pair<support::Reply, std::string>> failures = {
      {{404, "nope", "text/plain"},
       "iam: discovery: GET ISSUER/.well-known/openid-configuration: 404 Not Found"},
      {{200, R"({"issuer": 5})"},
       "iam: discovery: json: cannot unmarshal number into Go struct field Discovery.issuer of "
       "type "
       "string"},
      {{200, std::string(2 << 20, ' ') + "{}"}, "iam: discovery: "},  // beyond 1 MiB: not read
  };
  for (const auto& [reply, want] : failures) {
    Fixture h;
    h.idp.Script("GET", path, reply);
    std::string w = want;
    if (auto p = w.find("ISSUER"); p != std::string::npos) w.replace(p, 6, h.idp.Issuer());
    // The oversized body is valid JSON, 2,097,152 spaces and then {}. Had it been read, the
    // missing issuer would be reported as "iam: discovery names issuer", so the colon after
    // "discovery" in the expected prefix tells a failed read from a mismatch.
    EXPECT_EQ(ErrorOf([&] { h.client->Discover(h.ctx); }).substr(0, w.size()), w);
  }
}

// An https issuer whose discovery names a plaintext endpoint: the issuer's own answer, from a
// transport that records what would have gone on the wire.
class HttpsIssuer : public net::HttpClient {
 public:
  explicit HttpsIssuer(json doc) : net::HttpClient(1s), doc_(std::move(doc)) {}
  // Opens no connection: it notes the method and URL, then answers 200 to everything. Discovery
  // requests get the prepared document and other requests get an empty object, so a call that
  // slipped past the check would show up in sent.
  net::HttpResponse Do(const net::Context&, const net::HttpRequest& req, size_t) const override {
    sent.push_back(req.method + " " + req.url);
    net::HttpResponse resp;
    resp.status = 200;
    resp.status_text = "200 OK";
    resp.body = req.url.find("/.well-known/") != std::string::npos ? doc_.dump() : "{}";
    return resp;
  }
  // Mutable because Do is const and still has to record.
  mutable std::vector<std::string> sent;

 private:
  json doc_;
};

TEST(Discover, AnHTTPSIssuerNeverSendsSecretsOverPlaintext) {
  const std::string issuer = "https://id.example/iam/common";
  for (const char* field :
       {"token_endpoint", "revocation_endpoint", "jwks_uri", "authorization_endpoint"}) {
    json doc = {{"issuer", issuer},
                {"authorization_endpoint", issuer + "/authorize"},
                {"token_endpoint", issuer + "/token"},
                {"jwks_uri", issuer + "/keys"},
                {"revocation_endpoint", issuer + "/revoke"}};
    // One endpoint per round is made plaintext while the others stay https. The upper-case scheme
    // makes sure the comparison ignores case, as URL schemes do.
    doc[field] = "HTTP://id.example/iam/common/x";
    auto http = std::make_shared<HttpsIssuer>(doc);
    auto c = iam::Client::New({.Issuer = issuer, .ClientID = "cli", .HTTPClient = http});
    const auto ctx = net::Context::Background();
    // Refresh, Revoke and AuthCodeURL must all fail whichever field is bad, even one the call
    // itself would not use, because the whole document is checked before any endpoint in it is
    // contacted.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { c->Refresh(ctx, "refresh-secret"); }, [&] { c->Revoke(ctx, "refresh-secret"); },
             [&] { c->AuthCodeURL(ctx, "s", "", "ch", {}); }}) {
      EXPECT_EQ(ErrorOf(call), std::string("iam: discovery names ") + field +
                                   " \"HTTP://id.example/iam/common/x\", which is not https while "
                                   "the issuer is; nothing was sent there");
    }
    // Three calls leave three discovery requests and nothing else: the refused document is not
    // cached, so it is fetched anew each time, and the refresh token never reaches the transport.
    EXPECT_EQ(http->sent,
              std::vector<std::string>(3, "GET " + issuer + "/.well-known/openid-configuration"));
  }
  // A loopback issuer on plaintext, as the sandbox's, stays as it is.
  Fixture f;
  EXPECT_EQ(f.client->Discover(f.ctx).TokenEndpoint.rfind("http://", 0), 0u);
}

TEST(AuthCodeURL, ParametersInByteOrder) {
  Fixture f({.RedirectURL = "http://127.0.0.1:5/callback"});
  // The empty nonce is left out of the query rather than sent as "nonce=". The comparison is on
  // the exact string, so both the sorting of names and the escaping are fixed by it.
  EXPECT_EQ(f.client->AuthCodeURL(f.ctx, "st", "", "ch", {}),
            f.idp.Issuer() +
                "/authorize?client_id=cli&code_challenge=ch&code_challenge_method=S256&"
                "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&response_type=code&"
                "scope=openid+profile+email+offline_access&state=st");
  // An Extra entry replaces the client's own value for that name instead of adding to it: scope
  // becomes x and y, sent as a repeated parameter, and the default scopes disappear.
  iam::AuthOptions opts{.LoginHint = "a b@x", .Prompt = "login", .Extra = {{"scope", {"x", "y"}}}};
  const std::string url = f.client->AuthCodeURL(f.ctx, "st", "n1", "ch", opts);
  EXPECT_EQ(url.substr(url.find('?')),
            "?client_id=cli&code_challenge=ch&code_challenge_method=S256&login_hint=a+b%40x&"
            "nonce=n1&prompt=login&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&"
            "response_type=code&scope=x&scope=y&state=st");
  Fixture g;
  EXPECT_EQ(ErrorOf([&] { g.client->AuthCodeURL(g.ctx, "s", "", "c", {}); }),
            "iam: RedirectURL is not configured");
}

TEST(PKCE, S256AndRandomLengths) {
  EXPECT_EQ(crypto::Base64URLEncode(crypto::SHA256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");  // the RFC 7636 example
  auto [verifier, challenge] = crypto::NewPKCE();
  // 32 bytes in unpadded base64url take 43 characters (256 bits at 6 per character, rounded up).
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(challenge, crypto::Base64URLEncode(crypto::SHA256(verifier)));
  // The argument counts bytes, not characters: 16 bytes are 128 bits, which need 22 characters.
  EXPECT_EQ(crypto::RandomString(16).size(), 22u);
  EXPECT_NE(crypto::RandomString(16), crypto::RandomString(16));
}

TEST(Tokens, ExchangeAndRefreshSendTheRightForm) {
  Fixture f({.RedirectURL = "http://127.0.0.1:5/callback"});
  iam::Tokens t = f.client->Exchange(f.ctx, "code-9", "ver");
  EXPECT_EQ(t.identity->Email, "user@example.com");
  EXPECT_FALSE(t.RefreshToken.empty());
  // Counted from the test's clock, not the system's, so the comparison can be exact.
  EXPECT_EQ(t.Expiry, f.now + 3600s);
  auto req = f.idp.Requests("POST", "/iam/common/token").back();
  EXPECT_EQ(req.form, (std::map<std::string, std::vector<std::string>>{
                          {"client_id", {"cli"}},
                          {"code", {"code-9"}},
                          {"code_verifier", {"ver"}},
                          {"grant_type", {"authorization_code"}},
                          {"redirect_uri", {"http://127.0.0.1:5/callback"}}}));
  // The parsed form above ignores order and escaping; the raw body pins both.
  EXPECT_EQ(req.body,
            "client_id=cli&code=code-9&code_verifier=ver&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("accept"), "application/json");
  // Without a secret the client names itself by client_id in the form and sends no Authorization
  // header.
  EXPECT_EQ(req.Header("authorization"), "");

  // A confidential client: HTTP Basic with form-escaped id and secret, no client_id field.
  Fixture g({.ClientID = "a b", .ClientSecret = "p:w&"});
  g.idp.id_tokens = false;
  g.idp.expires_in = 0;
  iam::Tokens r = g.client->Refresh(g.ctx, "rt-1");
  EXPECT_EQ(r.Expiry, g.now) << "no expires_in: expiry is the time of the answer";
  auto rreq = g.idp.Requests("POST", "/iam/common/token").back();
  EXPECT_EQ(rreq.form, (std::map<std::string, std::vector<std::string>>{
                           {"grant_type", {"refresh_token"}}, {"refresh_token", {"rt-1"}}}));
  // The id "a b" becomes "a+b" and the secret "p:w&" becomes "p%3Aw%26" before the two are joined
  // and base64-encoded. Without the escaping, a colon inside an id could not be told from the one
  // that separates id and secret.
  EXPECT_EQ(rreq.Header("authorization"), "Basic YStiOnAlM0F3JTI2");  // "a+b:p%3Aw%26"
}

TEST(Tokens, OAuthErrorsAndBadAnswers) {
  struct Case {
    support::Reply reply;
    std::string want;
  };
  // Only status 200 counts as success, so even a 201 with an access token is an error. An answer
  // without a readable OAuth error code is reported as server_error, and a description is appended
  // when there is one. The last three entries arrive with 200 and fail later: in parsing, in the
  // type of expires_in, and in verifying the access token itself. TOKEN stands for the token
  // endpoint's URL.
  const std::vector<Case> cases = {
      {{400, ""}, "iam: server_error"},
      {{400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"},
       "iam: invalid_grant: refresh token revoked"},
      {{401, R"({"error":"invalid_client"})"}, "iam: invalid_client"},
      {{500, "<html>oops</html>", "text/html"}, "iam: server_error"},
      {{201, R"({"access_token":"x"})"}, "iam: server_error"},
      {{204, ""}, "iam: server_error"},
      {{200, "not json"}, "iam: TOKEN: "},
      {{200, R"({"access_token":"x","expires_in":"soon"})"}, "iam: TOKEN: json: cannot unmarshal"},
      {{200, R"({"access_token":"not.a.jwt"})"}, "iam: invalid token: header"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.idp.Script("POST", "/iam/common/token", c.reply);
    std::string want = c.want;
    if (auto p = want.find("TOKEN"); p != std::string::npos) {
      want.replace(p, 5, f.idp.Issuer() + "/token");
    }
    EXPECT_EQ(ErrorOf([&] { f.client->Refresh(f.ctx, "rt"); }).substr(0, want.size()), want)
        << c.reply.body;
  }
  // Callers can branch on the status and the OAuth code as fields, without parsing the message.
  Fixture f;
  f.idp.Script("POST", "/iam/common/token", {403, R"({"error":"access_denied"})"});
  try {
    f.client->Refresh(f.ctx, "rt");
    ADD_FAILURE();
  } catch (const iam::Error& e) {
    EXPECT_EQ(e.Status, 403);
    EXPECT_EQ(e.Code, "access_denied");
  }
}

TEST(Revoke, PostsTheTokenAndReportsRefusals) {
  Fixture f;
  f.client->Revoke(f.ctx, "rt-5");
  auto req = f.idp.Requests("POST", "/iam/common/revoke").back();
  // A public client identifies itself in the form here too, as it does at the token endpoint.
  EXPECT_EQ(req.body, "client_id=cli&token=rt-5");
  f.idp.Script("POST", "/iam/common/revoke", {400, R"({"error":"unsupported_token_type"})"});
  EXPECT_EQ(ErrorOf([&] { f.client->Revoke(f.ctx, "x"); }), "iam: unsupported_token_type");
}

TEST(Verify, ChecksInOrderWithExactReasons) {
  Fixture f;
  const auto& key = f.idp.Key();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(f.now.time_since_epoch()).count();
  const auto claims = [&](json extra) { return f.idp.Claims("cli", extra); };
  // A valid token cut at its first and last dots, so that cases can exchange one segment and keep
  // the other two intact.
  const std::string good = key.Sign(claims({}));
  const std::string seg_header = good.substr(0, good.find('.'));
  const std::string seg_claims =
      good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string seg_sig = good.substr(good.rfind('.') + 1);

  struct Case {
    std::string name, token, reason;  // reason "" means it verifies
  };
  // Most cases break one thing, so the reason names the check that caught it. Empty claims give
  // "expired" rather than a complaint about issuer or audience: a missing exp counts as past, and
  // time is checked first. A clock difference of 30 s is tolerated either way and 61 s is not. The
  // fractional exp is now - 60.1, which truncates to now - 61 and fails, where rounding would give
  // now - 60. An aud array may hold entries that are not text, and matching respects case.
  const std::vector<Case> cases = {
      {"two parts", "a.b", "malformed"},
      {"four parts", good + ".x", "malformed"},
      {"header not base64url", "!!." + seg_claims + "." + seg_sig, "header"},
      {"padded header", seg_header + "=." + seg_claims + "." + seg_sig, "header"},
      {"header not JSON", crypto::Base64URLEncode("{alg") + "." + seg_claims + "." + seg_sig,
       "header"},
      {"alg none", key.Sign(claims({}), {{"alg", "none"}, {"kid", "k1"}}), "algorithm \"none\""},
      {"alg HS256", key.Sign(claims({}), {{"alg", "HS256"}, {"kid", "k1"}}), "algorithm \"HS256\""},
      {"unknown kid", key.Sign(claims({}), {{"alg", "RS256"}, {"kid", "zz"}}),
       "iam: unknown signing key \"zz\""},
      {"signature not base64url", seg_header + "." + seg_claims + ".***", "signature"},
      {"signature of other claims",
       seg_header + "." + crypto::Base64URLEncode(claims({{"sub", "admin"}}).dump()) + "." +
           seg_sig,
       "signature"},
      {"claims not JSON", key.SignSegments(seg_header, crypto::Base64URLEncode("not json")),
       "claims"},
      {"claims not base64url", key.SignSegments(seg_header, "a=b"), "claims"},
      {"empty claims", key.Sign(json::object()), "expired"},
      {"exp 30 s ago", key.Sign(claims({{"exp", now - 30}})), ""},
      {"exp 61 s ago", key.Sign(claims({{"exp", now - 61}})), "expired"},
      {"exp as text", key.Sign(claims({{"exp", std::to_string(now + 100)}})), "expired"},
      {"exp fraction dropped, not rounded", key.Sign(claims({{"exp", now - 61 + 0.9}})), "expired"},
      {"nbf 30 s ahead", key.Sign(claims({{"nbf", now + 30}})), ""},
      {"nbf 61 s ahead", key.Sign(claims({{"nbf", now + 61}})), "not valid yet"},
      {"other issuer", key.Sign(claims({{"iss", "http://evil/iam/t1"}})),
       "issuer \"http://evil/iam/t1\""},
      {"aud in an array", key.Sign(claims({{"aud", json::array({1, "x", "cli"})}})), ""},
      {"aud missing", key.Sign(claims({{"aud", nullptr}})), "audience"},
      {"aud other", key.Sign(claims({{"aud", "CLI"}})), "audience"},
      {"no sub", key.Sign(claims({{"sub", ""}})), "no subject"},
      {"sub not text", key.Sign(claims({{"sub", 7}})), "no subject"},
  };
  for (const Case& c : cases) {
    // Stays empty when verify returns, which is how the cases with an empty reason pass. Every
    // refusal must also match the ErrInvalidToken sentinel, so callers need not read the text.
    std::string err;
    try {
      f.client->verify(f.ctx, c.token);
    } catch (const orbelin::Error& e) {
      err = e.what();
      EXPECT_TRUE(orbelin::Is(e, iam::ErrInvalidToken)) << c.name;
    }
    EXPECT_EQ(err, c.reason.empty() ? "" : "iam: invalid token: " + c.reason) << c.name;
  }
}

TEST(Verify, AlgorithmIsCheckedBeforeAnyKeyIsFetched) {
  Fixture f;
  EXPECT_EQ(ErrorOf([&] {
              f.client->verify(f.ctx, f.idp.Key().Sign(f.idp.Claims("cli"), {{"alg", "none"}}));
            }),
            "iam: invalid token: algorithm \"none\"");
  // A token with a refused algorithm is turned away from its header alone, without costing a
  // request for keys.
  EXPECT_EQ(f.Fetches("keys"), 0u);
}

TEST(IssuerOK, CommonTenantAcceptsOneTenantSegment) {
  Fixture common;
  const std::string base = common.idp.Base() + "/iam";
  // Exactly one non-empty segment may follow the base. The last entry begins with the same
  // characters but continues "iamx/t9", so a plain prefix comparison that ignored the slash would
  // wrongly accept it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {base + "/common", true}, {base + "/t9", true}, {base + "/t9/x", false},
      {base + "/", false},      {base, false},        {"http://evil/iam/t9", false},
      {base + "x/t9", false},
  };
  for (const auto& [iss, ok] : cases) EXPECT_EQ(common.client->issuerOK(iss), ok) << iss;

  // Borrows the first fixture's provider address so that both clients share one base. A client
  // bound to a tenant accepts that issuer alone, not a sibling and not "common".
  Fixture tenant({.Issuer = common.idp.Issuer("t1")});
  EXPECT_TRUE(tenant.client->issuerOK(base + "/t1"));
  EXPECT_FALSE(tenant.client->issuerOK(base + "/t2"));
  EXPECT_FALSE(tenant.client->issuerOK(base + "/common"));
}

TEST(Keys, CacheAgesAndStaleKeys) {
  Fixture f;
  const std::string token = f.idp.Sign(f.idp.Claims("cli"));
  f.now += 0s;
  f.client->verify(f.ctx, token);
  f.client->verify(f.ctx, token);
  EXPECT_EQ(f.Fetches("keys"), 1u) << "cached keys are used for ten minutes";

  // Signed with the genuine key under a kid the provider does not publish, so the lookup is the
  // only thing that can fail.
  const std::string other =
      f.idp.Key().Sign(f.idp.Claims("cli"), {{"alg", "RS256"}, {"kid", "k2"}});
  EXPECT_EQ(ErrorOf([&] { f.client->verify(f.ctx, other); }),
            "iam: invalid token: iam: unknown signing key \"k2\"");
  EXPECT_EQ(f.Fetches("keys"), 1u) << "an unknown kid right after a fetch fetches nothing";
  // Unknown kids may cause a new fetch only once the last one is 30 seconds old, which keeps a
  // stream of made-up kids from becoming a stream of requests.
  f.now += 31s;
  EXPECT_NE(ErrorOf([&] { f.client->verify(f.ctx, other); }), "");
  EXPECT_EQ(f.Fetches("keys"), 2u) << "30 seconds later the set is fetched again";

  // Ten minutes on, the provider is away: the stale key still verifies.
  f.now += 601s;
  f.idp.Script("GET", "/iam/common/keys", {503, "down", "text/plain"});
  // The keys were last fetched 601 s ago, so a fetch is tried and fails, and the cached key is
  // used after all. The exp is set from the moved clock so that the token's age cannot decide the
  // result.
  f.client->verify(
      f.ctx,
      f.idp.Sign(f.idp.Claims(
          "cli",
          {{"exp",
            std::chrono::duration_cast<std::chrono::seconds>(f.now.time_since_epoch()).count() +
                100}})));
  EXPECT_EQ(f.Fetches("keys"), 3u);

  // With no key at all, the fetch failure is the reason.
  Fixture g;
  g.idp.Script("GET", "/iam/common/keys", {503, "down", "text/plain"});
  // This token comes from the other fixture's provider, which does not matter: the key is looked
  // up before the signature and the claims are examined.
  EXPECT_EQ(ErrorOf([&] { g.client->verify(g.ctx, token); }),
            "iam: invalid token: iam: signing keys: GET " + g.idp.Issuer() +
                "/keys: 503 Service Unavailable");
}

TEST(Keys, RotationAndSkippedEntries) {
  Fixture f;
  f.client->verify(f.ctx, f.idp.Sign(f.idp.Claims("cli")));
  f.idp.RotateKey("k9");
  // Steps over the 30-second limit on repeated fetches; without it the new kid would be refused as
  // unknown.
  f.now += 31s;
  f.client->verify(f.ctx, f.idp.Sign(f.idp.Claims("cli")));  // new kid: fetched again
  EXPECT_EQ(f.Fetches("keys"), 2u);

  Fixture g;
  json good = g.idp.Key().JWK();
  json five = good, ec = good, broken = good, good2 = good;
  five["kid"] = "five";
  // These bytes are 2^32 + 1, an exponent that does not fit in 32 bits. The explicit length of 5
  // is needed because the zero bytes would otherwise end the string early.
  five["e"] = crypto::Base64URLEncode(std::string("\x01\x00\x00\x00\x01", 5));
  ec["kid"] = "ec";
  ec["kty"] = "EC";
  broken["kid"] = "broken";
  broken["n"] = "!!";
  // The usable key comes last, so it is found only if the unusable entries before it are skipped
  // one by one rather than failing the whole set.
  g.idp.Script("GET", "/iam/common/keys",
               {200, json{{"keys", json::array({five, ec, broken, good})}}.dump()});
  for (const std::string kid : {"five", "ec", "broken"}) {
    // The signature is made with the provider's real key. The "ec" entry still carries that key's
    // numbers, so it would verify if its kty were ignored.
    const std::string t = g.idp.Key().Sign(g.idp.Claims("cli"), {{"alg", "RS256"}, {"kid", kid}});
    g.now += 31s;
    EXPECT_EQ(ErrorOf([&] { g.client->verify(g.ctx, t); }),
              "iam: invalid token: iam: unknown signing key \"" + kid + "\"");
  }
  g.client->verify(g.ctx, g.idp.Sign(g.idp.Claims("cli")));
}

TEST(Identity, TokenKindsNonceAndLenientClaims) {
  Fixture f;
  const auto sign = [&](json extra) { return f.idp.Sign(f.idp.Claims("cli", extra)); };
  // A token without token_use is not accepted as an access token. The ID token check is the
  // reverse: it refuses a token that carries token_use, even with the value "id".
  EXPECT_EQ(ErrorOf([&] { f.client->VerifyAccessToken(f.ctx, sign({})); }),
            "iam: invalid token: not an access token");
  EXPECT_EQ(ErrorOf([&] {
              f.client->VerifyIDToken(f.ctx, sign({{"token_use", "access"}}), "");
            }),
            "iam: invalid token: not an ID token");
  EXPECT_EQ(ErrorOf([&] {
              f.client->VerifyIDToken(f.ctx, sign({{"token_use", "id"}}), "");
            }),
            "iam: invalid token: not an ID token");
  EXPECT_EQ(ErrorOf([&] {
              f.client->VerifyIDToken(f.ctx, sign({{"nonce", "a"}}), "b");
            }),
            "iam: invalid token: nonce mismatch");
  EXPECT_EQ(f.client->VerifyIDToken(f.ctx, sign({{"nonce", "a"}}), "a").Subject, "user-1");

  // Claims of the wrong type are tolerated instead of failing the token. A lone string becomes a
  // list of one role, the text "true" does not count as a verified email, the number among the
  // permissions is dropped, and a numeric name or an object for amr reads as empty.
  iam::Identity id =
      f.client->VerifyAccessToken(f.ctx, sign({{"token_use", "access"},
                                               {"roles", "admin"},
                                               {"email_verified", "true"},
                                               {"permissions", json::array({"a", 1, "b"})},
                                               {"name", 5},
                                               {"amr", {{"x", 1}}}}));
  EXPECT_EQ(id.Roles, std::vector<std::string>{"admin"});
  EXPECT_FALSE(id.EmailVerified);
  EXPECT_EQ(id.Permissions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(id.Name, "");
  EXPECT_TRUE(id.AMR.empty());
  EXPECT_EQ(id.TenantID, "t1");
  EXPECT_EQ(id.Claims["token_use"], "access");
  ASSERT_TRUE(id.Expiry.has_value());
}

}  // namespace
