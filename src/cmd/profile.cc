// The profile group (configurations side by side: endpoints, app and session, one file each)
// and status (who is signed in, against what, until when).
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "cliconf/config.h"
#include "cliconf/tokens.h"
#include "cmd/kit/verbs.h"
#include "crypto/crypto.h"
#include "iam/client.h"
#include "net/http.h"
#include "text/controls.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/timefmt.h"

namespace cmd {
namespace {

using Clock = std::chrono::system_clock;

// What a stored token says of itself, read for display only: nothing here is verified or
// trusted, and the token itself is never shown.
struct Claims {
  // The user is an email address or, without one, the token's subject. Both strings stay empty
  // when the token cannot be read.
  std::string user, tenant;
  // Has no value when the token states no expiry or cannot be read. Unless the profile stores a
  // time of its own, status then shows the expiry as unknown.
  std::optional<Clock::time_point> expiry;
};

// Decodes the middle one of a JWT's three dot-separated parts. A missing dot, bad Base64 or a
// payload that is no JSON object returns the still empty Claims instead of throwing, so an opaque
// token does not stop list or status.
Claims claimsOf(const std::string& token) {
  Claims c;
  // For aaa.bbb.ccc the dots are at 3 and 7, and the part taken is the 3 characters from position
  // 4, bbb. With no dot at all, first + 1 wraps to 0 and the second search finds nothing either.
  const size_t first = token.find('.'), second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return c;
  const auto payload = crypto::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return c;
  // The false argument turns parse exceptions off: broken input yields a discarded value, which
  // is_object below rejects together with arrays and scalars.
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return c;
  const iam::Identity id = iam::identityFrom(claims);
  c.user = !id.Email.empty() ? id.Email : id.Subject;
  c.tenant = id.TenantID;
  // Without a tenant claim, the last path segment of an issuer that contains /iam/ stands in for
  // it: an issuer ending in /iam/acme gives acme.
  if (c.tenant.empty() && id.Issuer.find("/iam/") != std::string::npos) {
    c.tenant = id.Issuer.substr(id.Issuer.rfind('/') + 1);
  }
  c.expiry = id.Expiry;
  return c;
}

// With position 0, rfind can match only at the start, so each call is a prefix test. The scheme
// must be in lower case.
bool httpAddress(const std::string& url) {
  return (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) &&
         url.find_first_of(" \t\r\n") == std::string::npos;
}

// host:port (a port from 1 to 65535), or https://host with an optional port and nothing after
// it: what the client can dial. "grpc.example.com" alone would be dialled on no port at all.
bool grpcAddress(const std::string& a) {
  const bool tls = a.rfind("https://", 0) == 0;
  const std::string hostport = tls ? a.substr(8) : a;
  // Slashes, queries and user parts are refused, so a single trailing slash after the host is
  // enough to fail.
  if (hostport.empty() || hostport.find_first_of(" \t\r\n/?#@") != std::string::npos) {
    return false;
  }
  const size_t colon = hostport.rfind(':');
  const bool bracketed = hostport.front() == '[';  // [::1]:443
  // No port was given, which is accepted only with https. In [::1] the last colon is at 2 and the
  // bracket at 4, so that colon belongs to the address; in [::1]:443 the colon at 5 follows the
  // bracket and starts the port.
  if (colon == std::string::npos || (bracketed && hostport.find(']') > colon)) return tls;
  const std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  // The tests for length and digits come before std::stoi, which would throw on text or on a
  // number too large for int; five digits reach at most 99999. So 70000 gets past here and is
  // refused by the range test below.
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// --ca-file's value as stored: the file's absolute path, once it reads as PEM certificates; empty
// stays empty (the system's trust store alone).
std::string caFile(const std::string& path) {
  if (path.empty()) return "";
  // A relative path would mean another file when a later command runs in another directory. The
  // clean-up is purely textual: ../ca/root.pem given in /etc/ssl becomes /etc/ca/root.pem.
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  const std::string pem = orbelin::ReadFile(
      absolute, 1 << 20, fmt::format("--ca-file {}: larger than 1 MiB", absolute), true);
  // Catches a file that holds just a key, or a DER certificate, given by mistake. Only the path is
  // returned, not the content, so the file has to stay where it is.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw orbelin::Error(fmt::format("--ca-file {} holds no PEM certificate", absolute));
  }
  return absolute;
}

// The --grpc, --rest, --app and --ca-file flags of create and update, checked and set on a
// configuration.
struct EndpointFlags {
  // These pointers come from the command's flag set and lead to the parsed values once the command
  // runs. Copying the struct copies the pointers, so the run lambdas can capture it by value
  // before anything is parsed.
  std::string *grpc, *rest, *app, *ca_file;
  bool *protect, *no_protect;
  // True when a stored session was forgotten because an address changed: a session belongs to
  // the service that issued it, and neither its tokens nor a principal's secret may follow a
  // profile to another one.
  bool Set(const Given& given, cliconf::Config& c) const {
    bool moved = false;
    // Each setting is touched only if its flag was given, so update leaves the others as stored,
    // while an explicit empty --app still clears the app.
    if (given("grpc")) {
      if (!grpcAddress(*grpc)) {
        throw orbelin::Error(
            fmt::format("--grpc {} is not host:port or https://host[:port]", text::Quote(*grpc)));
      }
      // Compared with the address in the file before the new one is set, so giving the same
      // address again does not count as a move.
      moved = *grpc != c.File().Endpoint;
      c.SetEndpoint(*grpc);
    }
    if (given("rest")) {
      if (!httpAddress(*rest)) {
        throw orbelin::Error(std::string("--rest must be an http or https address, for example ") +
                             kPublicAPIExample);
      }
      // Slashes are trimmed before the comparison, so a trailing slash alone does not cost the
      // user the session.
      const std::string address = cliconf::TrimSlashes(*rest);
      moved = moved || address != c.File().RESTEndpoint;
      c.SetRESTEndpoint(address);
    }
    if (given("app")) c.App = *app;
    if (given("ca-file")) c.CAFile = caFile(*ca_file);
    if (given("protect") && given("no-protect")) {
      throw orbelin::Error("give --protect or --no-protect, not both");
    }
    if (given("protect")) c.Protected = *protect;
    // The flag is negated: no_protect true makes Protected false.
    if (given("no-protect")) c.Protected = !*no_protect;
    // The && keeps ForgetSession from running unless an address moved. Changing the app, the
    // authority file or the protection leaves the session alone.
    return moved && c.ForgetSession();
  }
};

// Shared by create and update, so both take the same flags; create then marks two of them as
// required. The initializers are matched to the fields of EndpointFlags by position, and two
// swapped strings would still compile, so keep both in the same order.
EndpointFlags endpointFlags(cli::Command& cmd) {
  auto& f = cmd.Flags();
  return {f.String("grpc", "", "gRPC address of the API (https://host for TLS, host:port)"),
          f.String("rest", "", std::string("REST address of the API, e.g. ") + kPublicAPIExample),
          f.String("app", "", "app to act in"),
          f.String("ca-file", "",
                   "PEM file of the private authority the servers' certificates are signed by "
                   "(\"\" for the system's only)"),
          f.Bool("protect", false,
                 "ask before every change, taking the profile's name as the answer (--yes or "
                 "ORBELIN_YES=1 without a terminal)"),
          f.Bool("no-protect", false, "change without that question again")};
}

// The command that signs a profile in.
std::string signInCommand(const std::string& profile) {
  return profile == cliconf::kDefaultProfile ? "orbelin login"
                                             : fmt::format("orbelin --profile {} login", profile);
}

std::vector<std::string> profileNames(cli::Command&, const std::vector<std::string>& args,
                                      const std::string&) {
  // The commands that complete with this take one name, so nothing is offered after the first.
  if (!args.empty()) return {};
  return cliconf::Profiles();
}

std::unique_ptr<Command> profileListCmd(App& app) {
  auto list = newCmd("list", "List the profiles", cli::NoArgs());
  list->example = R"(  orbelin profile list)";
  list->run = [&app](Command&, const Args&) {
    const Output& format = app.format();
    // Stays empty if the profile in force cannot be resolved; then no row gets the star and
    // "current" is false throughout.
    std::string current;
    try {
      current = cliconf::Profile();
    } catch (const orbelin::Error&) {
      // An unknown profile in force is no reason not to list the ones there are.
    }
    struct Row {
      std::string name, grpc, rest, app, user, ca_file;
      bool protect = false;
    };
    std::vector<Row> rows;
    // All rows are gathered before anything is printed, so a profile that fails to load cannot
    // leave half a table behind.
    for (const std::string& name : cliconf::Profiles()) {
      const cliconf::Config c = cliconf::LoadFile(cliconf::ProfilePath(name));
      rows.push_back({name, c.File().Endpoint, c.File().RESTEndpoint, c.App,
                      claimsOf(c.File().Token).user, c.CAFile, c.Protected});
    }
    format.print(
        app.out,
        [&] {
          nlohmann::ordered_json doc = nlohmann::ordered_json::array();
          for (const Row& r : rows) {
            doc.push_back({{"name", r.name},
                           {"current", r.name == current},
                           {"grpc", r.grpc},
                           {"rest", r.rest},
                           {"app", r.app},
                           {"user", r.user}});
            // caFile and protected appear only when they are set, so a reader of the JSON must
            // take a missing key as unset. back() is the object just pushed.
            if (!r.ca_file.empty()) doc.back()["caFile"] = r.ca_file;
            if (r.protect) doc.back()["protected"] = true;
          }
          return text::JSONDocument(doc);
        },
        [&](const Rows& layout) {
          // The first heading is empty: that column holds the star of the current profile.
          Table w(app.out, layout, "\tNAME\tGRPC\tREST\tAPP\tUSER\n");
          for (const Row& r : rows) {
            // The addresses, app and user come from files and tokens; a line break in one of them
            // would split its row, so it is escaped.
            w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", r.name == current ? "*" : "",
                             r.protect ? r.name + " (protected)" : r.name,
                             text::EscapeLineBreaks(r.grpc), text::EscapeLineBreaks(r.rest),
                             text::EscapeLineBreaks(r.app), text::EscapeLineBreaks(dash(r.user)));
          }
          w.Flush();
        });
  };
  return list;
}

std::unique_ptr<Command> profileCreateCmd(App& app) {
  auto create = newCmd("create <name>", "Create a profile for another environment", ExactArgs(1));
  create->example =
      R"(  orbelin profile create staging --grpc grpc.staging.example.com:443 --rest https://api.staging.example.com)";
  {
    const EndpointFlags flags = endpointFlags(*create);
    create->MarkFlagRequired("grpc");
    create->MarkFlagRequired("rest");
    create->run = [&app, flags](Command& self, const Args& a) {
      const Output& format = app.format();
      // The name is checked before it goes into a file path. An existing profile is then refused,
      // so create cannot replace its addresses or drop its session.
      cliconf::CheckProfileName(a[0]);
      if (cliconf::ProfileExists(a[0])) {
        throw orbelin::Error(
            fmt::format("profile {} exists; change it with orbelin profile update {}", a[0], a[0]));
      }
      // The result of Set is dropped, because a new profile holds no session whose loss would need
      // a note.
      cliconf::UpdateFile(cliconf::ProfilePath(a[0]),
                          [&](cliconf::Config& c) { flags.Set(Given(self), c); });
      format.print(
          app.out,
          [&] {
            return text::JSONDocument({{"created", a[0]}});
          },
          [&] { app.out << fmt::format("created profile {}\n", a[0]); });
    };
  }
  return create;
}

std::unique_ptr<Command> profileUpdateCmd(App& app) {
  auto update = newCmd("update <name>", "Change a profile's addresses or app", ExactArgs(1));
  update->example = R"(  orbelin profile update staging --app app_staging)";
  {
    const EndpointFlags flags = endpointFlags(*update);
    update->complete_args = profileNames;
    update->run = [&app, flags](Command& self, const Args& a) {
      const Output& format = app.format();
      // create makes new profiles through the same UpdateFile, so without this check a misspelt
      // name could start a new profile instead of failing.
      cliconf::RequireProfile(a[0]);
      const Given given(self);
      // This list has to name every flag that Set reads: one left out would be turned away as no
      // change when given alone.
      if (!given("grpc") && !given("rest") && !given("app") && !given("ca-file") &&
          !given("protect") && !given("no-protect")) {
        throw orbelin::Error(
            "nothing to change: pass --grpc, --rest, --app, --ca-file, --protect or --no-protect");
      }
      // Filled in by the callback during the update and read after the result is printed. The note
      // goes to standard error, apart from any JSON on standard output.
      bool forgot = false;
      cliconf::UpdateFile(cliconf::ProfilePath(a[0]),
                          [&](cliconf::Config& c) { forgot = flags.Set(given, c); });
      format.print(
          app.out,
          [&] {
            return text::JSONDocument({{"updated", a[0]}});
          },
          [&] { app.out << fmt::format("updated profile {}\n", a[0]); });
      if (forgot) {
        *app.err << fmt::format(
            "note: profile {} has a new address, so its session was forgotten; sign in with {}\n",
            a[0], signInCommand(a[0]));
      }
    };
  }
  return update;
}

// Without a name: at a terminal the profiles are listed and one is asked for; elsewhere the
// error lists them.
std::unique_ptr<Command> profileUseCmd(App& app) {
  auto use =
      newCmd("use <name>", "Use this profile from now on", [](const Command&, const Args& a) {
        // No name is allowed here, since run can ask for one; only extra names are an error.
        if (a.size() > 1) {
          throw orbelin::Error(fmt::format("accepts 1 arg(s), received {}", a.size()));
        }
      });
  use->example =
      R"(  # Back to the default profile
  orbelin profile use default)";
  use->complete_args = profileNames;
  use->run = [&app](Command&, const Args& given) {
    const Output& format = app.format();
    // Copied so that a name typed at the prompt can be appended, and the steps below need not care
    // where the name came from.
    Args a = given;
    if (a.empty()) {
      std::string names;
      for (const std::string& p : cliconf::Profiles()) names += (names.empty() ? "" : ", ") + p;
      // app.ask decides between a question and an error. Both show the names joined with commas,
      // as in "default, staging".
      if (!app.ask) {
        throw orbelin::Error(fmt::format("name the profile to use: {}", names));
      }
      *app.err << fmt::format("Profiles: {}\nProfile to use: ", names);
      app.err->flush();
      std::string line;
      // End of input and a blank line both cancel, before anything is remembered.
      if (!std::getline(*app.in, line) || text::TrimSpace(line).empty()) {
        throw orbelin::Error("cancelled");
      }
      a.push_back(text::TrimSpace(line));
    }
    // Checked before it is remembered, so a misspelt name leaves the previous choice in place.
    cliconf::RequireProfile(a[0]);
    cliconf::RememberProfile(a[0]);
    format.print(
        app.out,
        [&] {
          return text::JSONDocument({{"profile", a[0]}});
        },
        [&] { app.out << fmt::format("now using profile {}\n", a[0]); });
    // The choice is stored all the same, but the variable outranks it. Without the note the
    // command would seem to have had no effect.
    if (!orbelin::Getenv("ORBELIN_PROFILE").empty()) {
      format.notes(app.out, *app.err)
          << "note: ORBELIN_PROFILE is set and chooses the profile while it is\n";
    }
  };
  return use;
}

std::unique_ptr<Command> profileDeleteCmd(App& app) {
  auto del = newCmd("delete <name>", "Delete a profile and forget its session", ExactArgs(1));
  del->example = R"(  orbelin profile delete staging)";
  del->long_help =
      "Removes the profile's file: its addresses, app and session are forgotten here; the "
      "service is not called. The default profile cannot be deleted.";
  del->complete_args = profileNames;
  del->run = [&app](Command&, const Args& a) {
    const Output& format = app.format();
    cliconf::CheckProfileName(a[0]);
    // Deleting the profile in use falls back to the default one below, so that one has to remain.
    if (a[0] == cliconf::kDefaultProfile) {
      throw orbelin::Error("the default profile cannot be deleted");
    }
    cliconf::RequireProfile(a[0]);
    const std::string path = cliconf::ProfilePath(a[0]);
    // A file that vanished since the check above counts as deleted. Other errors stop here, before
    // the remembered profile is touched.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw orbelin::SystemError("remove", path, errno);
    }
    // The result is ignored: the lock file may not exist, and then there is nothing to do.
    unlink((path + ".lock").c_str());
    const bool was_current = cliconf::RememberedProfile() == a[0];
    // Otherwise the remembered name would go on pointing at a profile that is gone.
    if (was_current) cliconf::RememberProfile(cliconf::kDefaultProfile);
    format.print(
        app.out, [&] { return confirmationJSON("profile " + a[0]); },
        [&] { app.out << fmt::format("deleted profile {}\n", a[0]); });
    if (was_current) {
      format.notes(app.out, *app.err)
          << fmt::format("note: {} was the profile in use; now using profile {}\n", a[0],
                         cliconf::kDefaultProfile);
    }
  };
  askFirst(app, *del, "Delete profile");
  return del;
}

}  // namespace

std::unique_ptr<Command> profileCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // The braced list needs all makers to have one type, a function from App& to a
  // unique_ptr<Command>; a maker with another signature does not compile here.
  for (const auto make :
       {&profileListCmd, &profileCreateCmd, &profileUpdateCmd, &profileUseCmd, &profileDeleteCmd}) {
    cmds.push_back(make(app));
  }
  return newGroup("profile", "Keep configurations for several environments side by side",
                  {"profiles"}, std::move(cmds));
}

std::unique_ptr<Command> statusCmd(App& app) {
  auto cmd = newCmd("status", "Show who is signed in, against what, and until when", cli::NoArgs());
  cmd->example =
      R"(  orbelin status
  # Also make one call with the session
  orbelin status --check)";
  cmd->long_help =
      "Shows the profile in force, the API's addresses, the signed-in user and tenant (read "
      "from the stored token, for display only), when the access token expires, whether a "
      "refresh token is held, the current app and a service principal in force. No token or "
      "secret is shown, and nothing is called unless --check is given. Exits with 1 when no "
      "command could run now.";
  // A pointer to the flag's value, so it must be read inside run, after parsing, and not here.
  auto* check = cmd->Flags().Bool("check", false, "make one authenticated call and report it");
  cmd->run = [&app, check](Command&, const Args&) {
    const Output& format = app.format();
    const std::string profile = cliconf::Profile();
    const std::string source = cliconf::ProfileSource();
    const cliconf::Config c = cliconf::Load();
    const bool tls = c.Endpoint.rfind("https://", 0) == 0;
    const Claims claims = claimsOf(c.Token);
    // Starts from the token's own claim; a time stored in the profile replaces it if it parses.
    // With ORBELIN_TOKEN the stored time is passed over, since it describes the profile's token
    // and not the one in force.
    std::optional<Clock::time_point> expiry = claims.expiry;
    if (!c.FromEnv(&cliconf::Config::Token) && !c.ExpiresAt.empty()) {
      if (auto stored = text::ParseRFC3339(c.ExpiresAt)) expiry = *stored;
    }
    const auto now = Clock::now();
    // A token with no known expiry counts as valid; one that expires exactly now does not.
    const bool token_valid = !c.Token.empty() && (!expiry || *expiry > now);
    // A stored refresh token belongs to the stored session, so it is not counted while the token
    // comes from the environment.
    const bool refresh = !c.FromEnv(&cliconf::Config::Token) && !c.RefreshToken.empty();
    // One of the three is enough: with an access token that expired an hour ago, a held refresh
    // token still makes this true.
    const bool ready = token_valid || refresh || c.Principal != nullptr;
    std::string checked;
    bool check_ok = true;
    if (*check) {
      // A failure is kept as text, so the whole report is still printed; check_ok carries it to
      // the exit at the end.
      try {
        RESTCall r = app.restCall();
        const wire::Me me = r.client->Me(r.ctx);
        checked = fmt::format("ok: signed in as {}", firstNonEmpty({me.Email, me.ID}));
      } catch (const orbelin::Error& e) {
        checked = std::string("failed: ") + e.what();
        check_ok = false;
      }
    }
    // The authority in force: ORBELIN_CA_FILE, else the profile's (Load applied it).
    const std::string ca_file = net::DefaultCAFile();
    const auto expires = [&]() -> std::string {
      if (c.Token.empty()) return "-";
      if (!expiry) return "unknown";
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now);
      const std::string when = text::FormatRFC3339(*expiry);
      if (left.count() <= 0)
        return fmt::format("expired {} ago ({})", text::FormatDuration(-left), when);
      return fmt::format("in {} ({})", text::FormatDuration(left), when);
    };
    format.print(
        app.out,
        [&] {
          // An ordered document keeps its keys in the order written here. Those added below, such
          // as principal and check, follow "ready" and are absent when they do not apply.
          nlohmann::ordered_json doc = {
              {"profile", profile},
              {"profileSource", source.empty() ? "default" : source},
              {"grpc", c.Endpoint},
              {"transport", tls ? "TLS" : "plaintext"},
              {"rest", c.RESTEndpoint},
              {"user", claims.user},
              {"tenant", claims.tenant},
              {"tokenFrom", c.Token.empty() ? ""
                                            : (c.FromEnv(&cliconf::Config::Token) ? "ORBELIN_TOKEN"
                                                                                  : "profile")},
              {"expiresAt", expiry && !c.Token.empty() ? text::FormatRFC3339(*expiry) : ""},
              {"refreshToken", refresh},
              {"app", c.App},
              {"ready", ready}};
          if (c.Principal) {
            doc["principal"] = {{"clientId", c.Principal->ClientID},
                                {"tenant", c.Principal->Tenant},
                                {"from", c.envPrincipal ? "environment" : "profile"}};
          }
          if (!ca_file.empty()) doc["caFile"] = ca_file;
          if (c.Protected) doc["protected"] = true;
          if (*check) doc["check"] = checked;
          return text::JSONDocument(doc);
        },
        [&](const Rows& rows) {
          Table w(app.out, rows);
          const auto line = [&](const char* key, const std::string& value) {
            // A claim from the token or the error text of a failed check may hold line breaks,
            // which would break up the two-column table.
            w << fmt::format("{}\t{}\n", key, text::EscapeLineBreaks(value));
          };
          line("profile",
               (source.empty() ? profile : fmt::format("{} (from {})", profile, source)) +
                   (c.Protected ? ", protected: every change is asked about" : ""));
          line("grpc", fmt::format("{} ({})", c.Endpoint, tls ? "TLS" : "plaintext"));
          line("rest", c.RESTEndpoint);
          if (!ca_file.empty()) line("authority", ca_file);
          line("user", claims.user.empty()
                           ? "-"
                           : claims.user + (claims.tenant.empty() ? "" : " in " + claims.tenant));
          line("token", c.Token.empty() ? "none"
                                        : expires() + (c.FromEnv(&cliconf::Config::Token)
                                                           ? ", from ORBELIN_TOKEN"
                                                           : ""));
          line("refresh", refresh ? "held" : "none");
          line("app", c.App);
          if (c.Principal) {
            line("principal",
                 fmt::format("{} in {} ({})", c.Principal->ClientID, c.Principal->Tenant,
                             c.envPrincipal ? "from the environment" : "stored"));
          }
          if (*check) line("check", checked);
          w.Flush();
        });
    // Thrown only after the report is out, so the reader can see what is missing. Not being signed
    // in takes precedence over a failed check when both hold.
    if (!ready) throw orbelin::Error(cliconf::NotSignedIn());
    if (!check_ok) throw orbelin::Error("the check failed");
  };
  return cmd;
}

}  // namespace cmd
