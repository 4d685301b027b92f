// The session commands: login, logout and token.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "base/error.h"
#include "cliconf/signin.h"
#include "cliconf/tokens.h"
#include "cmd/kit/app.h"
#include "net/http.h"
#include "text/json.h"
#include "text/strings.h"
#include "wire/url.h"

extern char** environ;

namespace cmd {
namespace {

using cli::Command;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Standard input up to limit bytes (more is not read), surrounding white space removed.
std::string ReadInput(std::istream& in, size_t limit) {
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) throw orbelin::Error("read standard input: input/output error");
  data.resize(static_cast<size_t>(in.gcount()));
  return text::TrimSpace(data);
}

// http(s) with a host: what --rest accepts.
bool HTTPAddress(const std::string& u) {
  const auto parts = net::SplitURL(u);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  std::string host = parts->host;
  if (const size_t port = host.rfind(':');
      port != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(port);
  }
  return !host.empty();
}

}  // namespace

void openBrowser(const std::string& url) {
  // Only web addresses are handed on: a discovery document names the URL, and a handler
  // given a file path or an option-like word would do something else entirely.
  const std::string lower = text::ToLower(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return;
#if defined(__APPLE__)
  std::vector<std::string> argv = {"open", url};
#else
  std::vector<std::string> argv = {"xdg-open", url};
#endif
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The handler's own chatter must not mix with our output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw orbelin::Error(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
}

namespace {

// Keeps a sign-in's outcome: the REST address it was made against (and the gRPC address given
// with it), the session (empty for a
// principal, whose tokens are fetched when needed) and the principal in force, if any. On a
// fresh read under the refresh lock, so that nothing another process stored meanwhile is lost.
void storeSignIn(const cliconf::Config& cfg, const cliconf::Session& s,
                 const std::string& client_id, std::shared_ptr<const cliconf::Principal> p) {
  cliconf::Update([&](cliconf::Config& c) {
    c.SetRESTEndpoint(cfg.RESTEndpoint);
    // The session goes only to the addresses it was signed in with (ORBELIN_GRPC's too, as
    // ORBELIN_REST's): those are the profile's from now on.
    c.SetEndpoint(cfg.Endpoint);
    c.Store(s, client_id);
    c.SetPrincipal(p);
  });
}

// Sign-in as a service principal: checked against the identity service before it is stored;
// a stored user session is revoked and dropped.
void loginAsPrincipal(std::ostream& out, std::istream& in, cliconf::Config cfg,
                      const std::string& client_id, const std::string& tenant, bool secret_stdin,
                      bool github, const Output& format) {
  if (client_id.empty() || tenant.empty()) {
    throw orbelin::Error("a service principal needs --client-id and --tenant");
  }
  if (secret_stdin == github)
    throw orbelin::Error("pass one of --client-secret-stdin and --github");
  auto p = std::make_shared<cliconf::Principal>();
  p->ClientID = client_id;
  p->Tenant = tenant;
  if (secret_stdin) {
    p->Secret = ReadInput(in, 4096);
    if (p->Secret.empty()) throw orbelin::Error("no secret on standard input");
  } else {
    p->Federation = "github";
  }
  {
    auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kPrincipalLoginTimeout);
    cliconf::CheckPrincipal(ctx, cfg.RESTEndpoint, *p);
  }
  if (!cfg.RefreshToken.empty()) {
    try {
      // Only where it was issued: the stored address, never a new --rest or ORBELIN_REST.
      cliconf::Revoke(cfg.File().RESTEndpoint, cfg.ClientID, cfg.RefreshToken);
    } catch (const orbelin::Error&) {
      // The old session is dropped either way.
    }
  }
  storeSignIn(cfg, cliconf::Session{}, "", p);
  format.print(
      out,
      [&] {
        return text::JSONDocument(
            {{"loggedIn", true}, {"servicePrincipal", p->ClientID}, {"tenant", p->Tenant}});
      },
      [&] {
        out << fmt::format("signed in as service principal {} in {}\n", p->ClientID, p->Tenant);
      });
}

// A pasted token, stored as it is and never refreshed.
void loginWithToken(std::ostream& out, std::istream& in, const cliconf::Config& cfg,
                    const Output& format) {
  cliconf::Session s;
  s.Token = ReadInput(in, 65536);
  if (s.Token.empty()) throw orbelin::Error("no token on standard input");
  // A token travels in call metadata and headers, which take visible ASCII only; say so now
  // rather than at every later command. The token itself is never shown.
  for (unsigned char ch : s.Token) {
    if (ch < 0x21 || ch > 0x7E) {
      throw orbelin::Error(
          "the token on standard input holds characters other than visible ASCII; nothing was "
          "stored");
    }
  }
  storeSignIn(cfg, s, "", nullptr);
  format.print(
      out,
      [] {
        return text::JSONDocument({{"loggedIn", true}});
      },
      [&] { out << "logged in; token stored\n"; });
}

// Browser sign-in with PKCE through a loopback callback. The sign-in address and prompts are
// notes: on standard error when standard output holds the document.
void loginInBrowser(std::ostream& out, std::ostream& err, cliconf::Config cfg,
                    const std::function<void(const std::string&)>& browser, const Output& format) {
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kBrowserLoginTimeout);
  cliconf::Session s = cliconf::SignIn(ctx, cfg.RESTEndpoint, browser, format.notes(out, err));
  storeSignIn(cfg, s, cliconf::kOAuthClientID, nullptr);
  format.print(
      out,
      [&] {
        nlohmann::ordered_json doc = {{"loggedIn", true}};
        if (!s.Email.empty()) doc["email"] = s.Email;
        return text::JSONDocument(doc);
      },
      [&] {
        out << (s.Email.empty() ? std::string("logged in; token stored\n")
                                : fmt::format("logged in as {}; token stored\n", s.Email));
      });
}

}  // namespace

std::unique_ptr<Command> loginCmd(App& app) {
  auto cmd = std::make_unique<Command>("login", "Sign in through the browser and store a session");
  cmd->example =
      R"(  # In the browser, against another environment
  orbelin login --rest https://api.example.com --grpc https://grpc.example.com
  # With a token from elsewhere, read from standard input
  orbelin login --with-token < token.txt
  # As a service principal, its secret read from standard input
  orbelin login --client-id sp-ci --tenant t-1 --client-secret-stdin < secret.txt)";
  cmd->long_help = fmt::format(
      "Opens the Tovrix sign-in page and stores the session in ~/.orbelin/config.json (or the\n"
      "file of the profile in force; see orbelin profile).\n"
      "--rest names the API, for example {}, and --grpc its gRPC address\n"
      "(https://host for TLS, host:port for plaintext); both are stored for later commands.\n"
      "With --with-token, reads an access token from standard input instead; it is not "
      "refreshed.\n"
      "\n"
      "Automation signs in as a service principal instead: --client-id and --tenant with\n"
      "--client-secret-stdin, or with --github inside GitHub Actions. In CI, set "
      "ORBELIN_CLIENT_ID,\n"
      "ORBELIN_TENANT and ORBELIN_CLIENT_SECRET or ORBELIN_FEDERATION=github and skip login.",
      kPublicAPIExample);
  auto& f = cmd->Flags();
  auto* no_browser =
      f.Bool("no-browser", false, "print the sign-in address instead of opening a browser");
  auto* with_token = f.Bool("with-token", false, "read an access token from standard input");
  auto* rest = f.String(
      "rest", "",
      std::string("API address to sign in to and use from now on, e.g. ") + kPublicAPIExample);
  auto* grpc = f.String("grpc", "",
                        "gRPC address of the API to use from now on (https://host for TLS, "
                        "host:port for plaintext)");
  auto* client_id = f.String("client-id", "", "sign in as this service principal");
  auto* tenant = f.String("tenant", "", "the service principal's tenant id");
  auto* secret_stdin = f.Bool("client-secret-stdin", false,
                              "read the service principal's secret from standard input");
  auto* github = f.Bool("github", false,
                        "authenticate with the GitHub Actions OIDC token through a federated "
                        "credential");
  cmd->run = [=, &app](Command&, const Args&) {
    const Output& format = app.format();
    cliconf::Config cfg = cliconf::Load();
    if (!rest->empty()) {
      if (!HTTPAddress(*rest)) {
        throw orbelin::Error(std::string("--rest must be an http or https address, for example ") +
                             kPublicAPIExample);
      }
      cfg.SetRESTEndpoint(cliconf::TrimSlashes(*rest));
    }
    if (!grpc->empty()) {
      if (grpc->find_first_of(" \t\r\n") != std::string::npos) {
        throw orbelin::Error("--grpc must be host:port or https://host[:port]");
      }
      cfg.SetEndpoint(*grpc);
    } else if (!rest->empty() && !wire::LoopbackAddress(cfg.RESTEndpoint) &&
               wire::LoopbackAddress(cfg.Endpoint)) {
      // The session would go to a remote API while every resource call stays on this machine.
      *app.err << fmt::format(
          "note: the gRPC address is still {} (this machine); give the API's with --grpc\n",
          cfg.Endpoint);
    }
    if (!client_id->empty() || !tenant->empty() || *secret_stdin || *github) {
      loginAsPrincipal(app.out, *app.in, cfg, *client_id, *tenant, *secret_stdin, *github, format);
    } else if (*with_token) {
      loginWithToken(app.out, *app.in, cfg, format);
    } else {
      loginInBrowser(app.out, *app.err, cfg, *no_browser ? cliconf::BrowserOpener() : app.browser,
                     format);
    }
  };
  return cmd;
}

std::unique_ptr<Command> logoutCmd(App& app) {
  auto cmd = std::make_unique<Command>(
      "logout", "End the stored session and forget a stored service principal secret");
  cmd->example =
      R"(  orbelin logout
  orbelin --profile staging logout)";
  cmd->run = [&app](Command&, const Args&) {
    const Output& format = app.format();
    cliconf::Config cfg = cliconf::Load();
    if (!cfg.RefreshToken.empty()) {
      try {
        // The session belongs to the file's own REST endpoint, never to a one-off ORBELIN_REST.
        cliconf::Revoke(cfg.File().RESTEndpoint, cfg.ClientID, cfg.RefreshToken);
      } catch (const orbelin::Error& e) {
        format.notes(app.out, *app.err)
            << fmt::format("the session could not be revoked ({}); removing it here\n", e.what());
      }
    }
    cliconf::Update([](cliconf::Config& c) {
      c.Store(cliconf::Session{}, "");
      c.SetPrincipal(nullptr);
    });
    format.print(
        app.out,
        [] {
          return text::JSONDocument({{"loggedOut", true}});
        },
        [&] { app.out << "logged out\n"; });
  };
  return cmd;
}

std::unique_ptr<Command> tokenCmd(App& app) {
  auto cmd = std::make_unique<Command>("token", "Print a current access token for scripts");
  cmd->example = R"(  orbelin token)";
  cmd->long_help =
      "Refreshes the stored session, or gets a service principal's token, and prints it, e.g. "
      "ORBELIN_TOKEN=$(orbelin token).";
  cmd->run = [&app](Command&, const Args&) {
    const Output& format = app.format();
    const std::string token = cliconf::AccessToken(net::Context::Background());
    format.print(
        app.out,
        [&] {
          return text::JSONDocument({{"token", token}});
        },
        [&] { app.out << token + "\n"; });
  };
  return cmd;
}

}  // namespace cmd
