/*
 * Serves the browser console under /console: its assets, a sign-in through the sandbox's own
 * identity pages, and a JSON API over apps, records, the request log and the faults. A sign-in
 * runs from /console/login through the authorize page to the callback, which trades the code for a
 * user and opens a session. Sessions and sign-ins under way live in memory behind one mutex, so a
 * restart ends them. BeforeBody has to run ahead of the routes, because it stops a change without
 * session and token before its body is read. The API's GET routes go through Signed, which finds
 * the session and turns refusals into HTTP statuses.
 */
#include "sandbox/http/console.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include "base/error.h"
#include "iam/token.h"
#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "sandbox/http/console_assets.h"
#include "sandbox/http/console_tables.h"
#include "sandbox/http/routes.h"
#include "text/json.h"
#include "text/strings.h"
#include "wire/url.h"

namespace sandbox {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Counted from the sign-in and not extended by use. The steady clock measures it, so setting the
// system time neither ends nor prolongs a session.
constexpr auto kSessionLifetime = std::chrono::hours(12);
constexpr auto kLoginLifetime = std::chrono::minutes(10);
// A local client may open sign-ins without end; only this many are kept (the oldest go), and
// of one user's only kSessionsPerUser (that user's oldest go), so that sign-ins as one user
// never sign another out.
constexpr size_t kMaxSessions = 1000;
constexpr size_t kSessionsPerUser = 32;
constexpr const char* kSessionCookie = "orbelin_console";
constexpr const char* kLoginCookie = "orbelin_console_login";
// A form on another site can send a POST but cannot set a header of its own choosing, so the token
// travels in one.
constexpr const char* kCSRFHeader = "X-Orbelin-CSRF";

// A cookie value from the request's Cookie headers; empty when absent.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  // Cookies may be spread over several headers; the first match wins.
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    size_t start = 0;
    while (start < header.size()) {
      size_t end = header.find(';', start);
      // The last pair has no semicolon after it; start then lands past the end of the header and
      // the loop stops.
      if (end == std::string::npos) end = header.size();
      std::string pair = text::TrimSpace(header.substr(start, end - start));
      // The "=" belongs to the match because one cookie name begins with the other: in
      // "orbelin_console_login=a; orbelin_console=b", a search for orbelin_console must pass over
      // the first pair and return b.
      if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
      start = end + 1;
    }
  }
  return "";
}

// Every answer of the console: nothing from elsewhere runs or frames it, nothing is cached.
void Harden(httplib::Response& res) {
  // The last three directives are spelled out because default-src does not cover them. Without
  // 'unsafe-inline' a browser also ignores inline scripts and styles, so the page's have to be
  // assets of their own.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                 "base-uri 'none'; form-action 'self'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  // The callback's address carries the sign-in's code and state in its query; this keeps them out
  // of a Referer header.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void Answer(httplib::Response& res, int status, const json& body) {
  Harden(res);
  res.status = status;
  // Paths in the request log are whatever a client sent, not always UTF-8: such bytes are
  // replaced rather than failing the whole answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

// The routes capture this object, so it must outlive the server's handling of requests.
class ConsoleImpl final : public Console {
 public:
  ConsoleImpl(World& w, httplib::Server& http) : w_(w) { Routes(http); }

  // Returns true when the answer is already made and the request must go no further, false to let
  // the body be read and the route run.
  bool BeforeBody(const httplib::Request& req, httplib::Response& res) override {
    HTTPNote& note = CurrentHTTPRequest();
    // Any method other than GET and HEAD counts as a change, so a route that alters something must
    // not be a GET: it would skip the checks below.
    const bool change = req.method != "GET" && req.method != "HEAD";
    // The page reads every second; only sign-ins and changes are worth a line.
    note.quiet = !change && req.path != kConsoleCallback && req.path != "/console/login";
    if (!change) return false;
    // A change is read only from the session that the page holds, with the page's token, from
    // the sandbox's own origin.
    const std::optional<Session> s = SessionOf(req);
    if (!s) {
      Answer(res, 401, {{"error", "sign in first"}});
      // The body has not been read; on a connection kept open its bytes would be taken for the
      // next request.
      res.set_header("Connection", "close");
      return true;
    }
    // Noted before the token is checked, so that a change refused below still has its caller on
    // the note.
    note.caller = s->caller;
    const std::string origin = req.get_header_value("Origin");
    // A missing Origin passes, since the token must match in any case. One that is sent must equal
    // w_.base to the letter, so the same machine under another host name is refused.
    if (!SameSecret(req.get_header_value(kCSRFHeader), s->csrf) ||
        (!origin.empty() && origin != w_.base)) {
      Answer(res, 403, {{"error", "the request lacks the page's anti-forgery token"}});
      res.set_header("Connection", "close");
      return true;
    }
    return false;
  }

 private:
  // The page learns csrf from /console/api/session and sends it back in the kCSRFHeader of each
  // change.
  struct Session {
    Caller caller;
    std::string csrf;
    Clock::time_point expires;
  };
  // The verifier stays here until the callback redeems the code; the browser is sent off with its
  // hash alone.
  struct Login {
    std::string verifier;
    Clock::time_point expires;
  };

  // Keeps at most kMaxSessions entries: expired ones go first, then the oldest to expire.
  template <typename T>
  static void Prune(std::map<std::string, T>& entries) {
    // The caller holds mu_ and adds one entry afterwards, hence >= in the loop: with 1000 live
    // entries one goes, leaving 999 and room for the new one.
    const auto now = Clock::now();
    std::erase_if(entries, [&](const auto& e) { return e.second.expires < now; });
    while (entries.size() >= kMaxSessions) {
      entries.erase(std::min_element(
          entries.begin(), entries.end(),
          [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
  }

  // Hands out a copy, so the caller can go on using it without the lock even if a logout or a
  // newer sign-in erases the entry. An expired session counts as none; its entry stays until the
  // next Prune.
  std::optional<Session> SessionOf(const httplib::Request& req) {
    const std::string cookie = CookieValue(req, kSessionCookie);
    if (cookie.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = sessions_.find(HashID(cookie));
    if (it == sessions_.end() || it->second.expires < Clock::now()) return std::nullopt;
    return it->second;
  }

  std::string CookieAttributes() const {
    // Browsers may drop a Secure cookie that arrives over plain HTTP, so it is set under TLS only.
    // The path limits both cookies to /console, so kConsoleCallback has to lie below it for the
    // login cookie to come back.
    return std::string("; Path=/console; HttpOnly; SameSite=Strict") +
           (w_.opts.tls ? "; Secure" : "");
  }

  // Runs h for a signed-in caller of the page; without a session the answer is 401 and no
  // data. With settle, h reads an app's records: inside a transaction, after operations moved
  // on.
  using Handler = std::function<void(const Session&, const httplib::Request&, httplib::Response&)>;
  httplib::Server::Handler Signed(Handler h, bool settle = false) {
    // h and settle are captured by value because the returned handler runs long after Signed has
    // returned.
    return [this, h, settle](const httplib::Request& req, httplib::Response& res) {
      const std::optional<Session> s = SessionOf(req);
      if (!s) {
        Answer(res, 401, {{"error", "sign in first"}, {"signIn", "/console/login"}});
        return;
      }
      try {
        if (settle) {
          // Settle uses transactions of its own, so it must come before Tx and not inside it.
          w_.Settle();
          HTTPNote& note = CurrentHTTPRequest();
          w_.store->Tx([&] {
            const ServingRequest serving(note);
            h(*s, req, res);
          });
        } else {
          h(*s, req, res);
        }
      } catch (const Refused& r) {
        // Refused is not a std::exception and needs its own handler. An app the caller may not
        // open gives 403, a missing record 404, and any other refusal, such as InvalidArgument,
        // 400.
        const int status = r.status.error_code() == grpc::StatusCode::PERMISSION_DENIED ? 403
                           : r.status.error_code() == grpc::StatusCode::NOT_FOUND       ? 404
                                                                                        : 400;
        Answer(res, status, {{"error", r.status.error_message()}});
      } catch (const std::exception& e) {
        Answer(res, 500, {{"error", e.what()}});
      }
    };
  }

  // The caller acting in an app they may open (PermissionDenied otherwise).
  Caller InApp(const Session& s, const std::string& app) {
    // The session's caller has an empty app; the app is filled in on this copy, so two tabs can
    // look at different apps in one session.
    Caller c = s.caller;
    c.app = app;
    w_.CheckApp(c, app);
    return c;
  }

  void Routes(httplib::Server& http) {
    for (const ConsoleAsset& asset : ConsoleAssets()) {
      const std::string path =
          asset.name == "index.html" ? "/console" : "/console/" + std::string(asset.name);
      // The asset is copied into the handler, since the loop variable is gone by the time a
      // request comes.
      http.Get(path, [this, asset](const httplib::Request& req, httplib::Response& res) {
        // Sessions are the sandbox address's: a page opened under another host name goes there.
        if (!OnOwnHost(req)) {
          res.status = 302;
          res.set_header("Location", w_.base + "/console");
          return;
        }
        Harden(res);
        res.set_content(std::string(asset.body), std::string(asset.type));
      });
    }

    // Sign-in: the identity service's page, with PKCE and a state bound to this browser.
    http.Get("/console/login", [this](const httplib::Request& req, httplib::Response& res) {
      Harden(res);
      res.status = 302;
      // Cookies belong to a host name: a state cookie set under another name would not come back
      // to the callback, which is on w_.base.
      if (!OnOwnHost(req)) {
        res.set_header("Location", w_.base + "/console/login");
        return;
      }
      const std::string state = crypto::RandomString(32), verifier = crypto::RandomString(48);
      {
        std::lock_guard<std::mutex> lock(mu_);
        Prune(logins_);
        // Keyed by the state's hash, while the state itself goes into the cookie and the address.
        // The callback needs both of those to agree and this entry to exist.
        logins_[HashID(state)] = {verifier, Clock::now() + kLoginLifetime};
      }
      // A browser holds one login cookie, so starting a second sign-in replaces the first and only
      // the latest can finish.
      res.set_header("Set-Cookie", std::string(kLoginCookie) + "=" + state + CookieAttributes());
      // HashID doubles as PKCE's S256 transform here, so it has to stay the unpadded base64url
      // form of SHA-256 for the challenge to match the verifier.
      res.set_header("Location",
                     w_.base + "/iam/common/authorize?" +
                         wire::EncodeForm({{"client_id", {kConsoleClientID}},
                                           {"redirect_uri", {w_.base + kConsoleCallback}},
                                           {"response_type", {"code"}},
                                           {"state", {state}},
                                           {"code_challenge", {HashID(verifier)}},
                                           {"code_challenge_method", {"S256"}}}));
    });

    http.Get(kConsoleCallback, [this](const httplib::Request& req, httplib::Response& res) {
      Harden(res);
      const std::string state = req.get_param_value("state");
      std::optional<Login> login;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The state must be the one this browser was sent off with: a sign-in started
        // elsewhere cannot land here.
        if (SameSecret(state, CookieValue(req, kLoginCookie))) {
          if (auto it = logins_.find(HashID(state)); it != logins_.end()) {
            if (it->second.expires >= Clock::now()) login = it->second;
            // Erased whether or not it has expired: a state works once, and loading the callback's
            // address again is refused.
            logins_.erase(it);
          }
        }
      }
      // The reason can come straight from the query's error parameter, so it is escaped before it
      // goes into the page.
      const auto refuse = [&](const std::string& why) {
        res.status = 400;
        res.set_content("<!doctype html><title>orbelin sandbox</title><p>Sign-in failed: " +
                            text::EscapeHTML(why) +
                            ". <a href=\"/console/login\">Try again</a></p>\n",
                        "text/html; charset=utf-8");
      };
      // Comes before the error parameter is looked at, so that a link unrelated to a sign-in
      // cannot put its own text on the page.
      if (!login) return refuse("the sign-in was not started in this browser, or took too long");
      if (req.has_param("error")) return refuse(req.get_param_value("error"));
      std::string why;
      // Runs without mu_, so other requests can look up their sessions meanwhile. The verifier
      // proves that the code was issued for this very sign-in.
      const auto user = RedeemConsoleCode(w_, req.get_param_value("code"), login->verifier, why);
      if (!user) return refuse(why);
      const std::string id = crypto::RandomString(32);
      Session s{Caller{user->id, user->email, user->tenant, "", user->operator_},
                crypto::RandomString(32), Clock::now() + kSessionLifetime};
      CurrentHTTPRequest().caller = s.caller;
      {
        std::lock_guard<std::mutex> lock(mu_);
        Prune(sessions_);
        // Makes room among this user's own sessions. With 32 of them the first pass erases the one
        // that expires soonest, the second counts 31 and stops, and the new session makes 32
        // again. All sessions have the same lifetime, so the soonest to expire is the oldest
        // sign-in.
        for (;;) {
          auto oldest = sessions_.end();
          size_t mine = 0;
          for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.caller.subject != s.caller.subject) continue;
            ++mine;
            if (oldest == sessions_.end() || it->second.expires < oldest->second.expires) {
              oldest = it;
            }
          }
          if (mine < kSessionsPerUser) break;
          sessions_.erase(oldest);
        }
        sessions_[HashID(id)] = s;
      }
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + CookieAttributes());
      // set_header adds a header rather than replacing one, so both cookies are sent. A browser
      // deletes a cookie only when name and path match, which is why the same attributes are
      // repeated with Max-Age=0.
      res.set_header("Set-Cookie",
                     std::string(kLoginCookie) + "=" + CookieAttributes() + "; Max-Age=0");
      res.status = 302;
      res.set_header("Location", "/console");
    });

    // Checks nothing itself: BeforeBody has already asked for the session and the token. Erasing a
    // key that is not there does nothing.
    http.Post("/console/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.erase(HashID(CookieValue(req, kSessionCookie)));
      }
      Answer(res, 200, json::object());
      res.set_header("Set-Cookie",
                     std::string(kSessionCookie) + "=" + CookieAttributes() + "; Max-Age=0");
    });

    http.Get("/console/api/session",
             Signed([this](const Session& s, const httplib::Request&, httplib::Response& res) {
               // The session keeps no display name, so it is read from the user's record; the
               // email stands in when that record is gone.
               const auto user = w_.FindUser(s.caller.subject);
               Answer(res, 200,
                      {{"email", s.caller.email},
                       {"name", user ? user->name : s.caller.email},
                       {"tenant", s.caller.tenant},
                       {"operator", s.caller.operator_},
                       {"csrf", s.csrf}});
             }));

    // The tenants and apps the user may open: their own tenant's.
    http.Get(
        "/console/api/tree",
        Signed([this](const Session& s, const httplib::Request&, httplib::Response& res) {
          // The row may be missing or lack a name; the tenant's id is shown in either case.
          const auto row = w_.store->Get(kTenantRows, s.caller.tenant);
          json apps = json::array();
          for (const App& a : All<App>(w_)) {
            if (a.org() != s.caller.tenant) continue;
            apps.push_back({{"id", a.id()}, {"name", a.name()}, {"parent", a.parent_id()}});
          }
          Answer(
              res, 200,
              {{"tenants",
                {{{"id", s.caller.tenant},
                  {"name", row ? LoadJSON(*row).value("name", s.caller.tenant) : s.caller.tenant},
                  {"apps", std::move(apps)}}}}});
        }));

    http.Get(R"(/console/api/apps/([A-Za-z0-9_\-]+))",
             Signed(
                 [this](const Session& s, const httplib::Request& req, httplib::Response& res) {
                   // Throws for an app the caller may not open, before anything of that app is
                   // read.
                   const Caller c = InApp(s, req.matches[1].str());
                   Answer(res, 200,
                          {{"app", c.app},
                           {"kinds", AppTablesJSON(w_, c)},
                           {"operations", OperationsJSON(w_, c)}});
                 },
                 true));

    // The pattern must match the whole path, so this route and the one above never compete:
    // /console/api/apps/a1/disk/d7 gives app a1, kind disk and id d7.
    http.Get(R"(/console/api/apps/([A-Za-z0-9_\-]+)/([a-z_]+)/([^/]+))",
             Signed(
                 [this](const Session& s, const httplib::Request& req, httplib::Response& res) {
                   const Caller c = InApp(s, req.matches[1].str());
                   const std::string kind = req.matches[2].str(), id = req.matches[3].str();
                   const auto found = RecordJSON(w_, c, kind, id);
                   // Refuse throws, so found holds a value on the next line; Signed turns the
                   // refusal into a 404.
                   if (!found) Refuse(grpc::StatusCode::NOT_FOUND, kind + " " + id + " not found");
                   Answer(res, 200, *found);
                 },
                 true));

    // The request log: an operator sees every request; anyone else their own tenant's.
    http.Get("/console/api/log",
             Signed([this](const Session& s, const httplib::Request&, httplib::Response& res) {
               json out = json::array();
               const auto recent = w_.requests.Recent();
               // Walked backwards, so the last entry of Recent() heads the page's list.
               for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
                 if (!s.caller.operator_ && it->tenant != s.caller.tenant) continue;
                 // Durations are rounded to a tenth of a millisecond: 12.3456 becomes 123.456,
                 // then 123, then 12.3.
                 out.push_back({{"time", it->time},
                                {"caller", it->caller},
                                {"request", it->request},
                                {"status", it->status},
                                {"app", it->app},
                                {"message", it->message},
                                {"requestId", it->request_id},
                                {"ms", std::round(it->duration_ms * 10) / 10}});
               }
               Answer(res, 200, {{"requests", std::move(out)}});
             }));

    http.Get("/console/api/faults",
             Signed([this](const Session& s, const httplib::Request&, httplib::Response& res) {
               json f = FaultsJSON(w_.faults.Current());
               // Only tells the page whether to offer the change; the POST route checks the
               // operator for itself.
               f["mayChange"] = s.caller.operator_;
               Answer(res, 200, f);
             }));

    // Faults for everyone's calls: operators only. The body is read only after BeforeBody
    // found the session and its token.
    http.Post("/console/api/faults", [this](const httplib::Request& req, httplib::Response& res) {
      // Looked up again because the session may have expired or been signed out while the body was
      // arriving.
      const std::optional<Session> s = SessionOf(req);
      if (!s) return Answer(res, 401, {{"error", "sign in first"}});
      if (!s->caller.operator_) {
        return Answer(res, 403, {{"error", s->caller.email + " is not an operator"}});
      }
      // Built up apart from the faults in force, which stay as they are if any field is refused.
      // It starts fresh, so a field left out takes its default and not its current value:
      // {"latencyMs": 200} also means a failRate of 0 and no NAME=CODE entries.
      Faults f;
      try {
        const json body = text::ParseJSON(req.body);
        if (!body.is_object()) throw orbelin::Error("the body must be a JSON object");
        const json latency = body.value("latencyMs", json(0));
        const json rate = body.value("failRate", json(0));
        const json fail = body.value("fail", json::array());
        // A JSON 250 passes; 250.5 and the text "250" do not.
        if (!latency.is_number_integer()) throw orbelin::Error("latencyMs must be a whole number");
        if (!rate.is_number()) throw orbelin::Error("failRate must be a number");
        if (!fail.is_array()) throw orbelin::Error("fail must be a list of NAME=CODE");
        SetLatency(f, std::chrono::milliseconds(latency.get<int64_t>()),
                   std::to_string(latency.get<int64_t>()) + "ms");
        SetFailRate(f, rate.get<double>(), rate.dump());
        for (const json& spec : fail) {
          if (!spec.is_string()) throw orbelin::Error("fail must be a list of NAME=CODE");
          AddFault(f, spec.get<std::string>());
        }
      } catch (const orbelin::Error& e) {
        return Answer(res, 400, {{"error", e.what()}});
      }
      w_.faults.Set(f);
      w_.requests.Line(
          fmt::format("console: {} set the faults to {}", s->caller.email, FaultsJSON(f).dump()));
      json answer = FaultsJSON(f);
      answer["mayChange"] = true;
      Answer(res, 200, answer);
    });
  }

  bool OnOwnHost(const httplib::Request& req) const {
    // World builds base with a scheme in front, so the search always succeeds: in an https base
    // "://" is at 5 and the host begins at 8. The port is part of the comparison.
    const size_t scheme = w_.base.find("://");
    return req.get_header_value("Host") == w_.base.substr(scheme + 3);
  }

  World& w_;
  // Guards both maps, as requests may be handled on several threads. It is held just for work on
  // the maps, not across calls into the store or the code's redemption.
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by the hash of the cookie's value
  std::map<std::string, Login> logins_;      // sign-ins under way, by the hash of their state
};

}  // namespace

bool Console::Serves(const std::string& path) {
  // The slash in the prefix keeps a path such as /consoles out.
  return path == "/console" || path.rfind("/console/", 0) == 0;
}

// Construction registers the routes on http, which keep pointing at the returned object and at w.
std::unique_ptr<Console> NewConsole(World& w, httplib::Server& http) {
  return std::make_unique<ConsoleImpl>(w, http);
}

}  // namespace sandbox
