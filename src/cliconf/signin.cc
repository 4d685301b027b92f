#include "cliconf/signin.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cstring>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "cliconf/tokens.h"
#include "cliconf/tokens_internal.h"
#include "iam/client.h"
#include "text/strings.h"

namespace cliconf {
namespace {

constexpr const char* kClientID = kOAuthClientID;

// What the callback hands to the waiting sign-in; the first one decides.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  std::string code;
  std::optional<orbelin::Error> err;

  void Offer(std::string c, std::optional<orbelin::Error> e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (filled) return;
      filled = true;
      code = std::move(c);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

// The loopback server; stop() closes the listener at once. The serving thread owns the rest of
// the server's life, so connections still open (a slow client) never hold up the sign-in.
class CallbackServer {
 public:
  CallbackServer() : server_(std::make_shared<httplib::Server>()) {
    server_->set_read_timeout(10, 0);
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  ~CallbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.detach();
  }
  int Port() const { return port_; }
  httplib::Server& Server() { return *server_; }
  void Start() {
    thread_ = std::thread([server = server_] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::shared_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace

std::string callbackPage(const std::string& message) {
  return "<!doctype html><title>Tovrix CLI</title><p style=\"font:15px system-ui;margin:3em\">" +
         text::EscapeHTML(message) + "</p>";
}

Session SignIn(const net::Context& ctx, const std::string& rest_endpoint,
               const BrowserOpener& open_browser, std::ostream& status) {
  CallbackServer server;
  if (server.Port() <= 0) {
    throw orbelin::Error(fmt::format("listen for the sign-in callback: {}",
                                     std::strerror(errno ? errno : EADDRNOTAVAIL)));
  }
  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", server.Port());
  const std::string state = iam::RandomString(16);

  // The server starts serving before anything else can fail, so that stopping it on the way out
  // always closes the listener.
  auto slot = std::make_shared<Slot>();
  auto& http = server.Server();
  http.Get("/callback", [slot, state](const httplib::Request& req, httplib::Response& res) {
    const auto param = [&](const char* name) {
      return req.has_param(name) ? req.get_param_value(name, 0) : std::string();
    };
    std::optional<orbelin::Error> err;
    std::string code;
    if (param("state") != state) {
      err = orbelin::Error("the sign-in answer did not match this request");
    } else if (!param("error").empty()) {
      const std::string why =
          param("error_description").empty() ? param("error") : param("error_description");
      err = orbelin::Error("sign-in failed: " + why);
    } else if (param("code").empty()) {
      err = orbelin::Error("the sign-in answer has no code");
    } else {
      code = param("code");
    }
    res.status = 200;
    res.set_content(
        callbackPage(err ? err->what()
                         : "You are signed in. You can close this tab and return to the terminal."),
        "text/html; charset=utf-8");
    slot->Offer(code, err);
  });
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
  };
  http.Post("/callback", not_allowed);
  http.Put("/callback", not_allowed);
  http.Patch("/callback", not_allowed);
  http.Delete("/callback", not_allowed);
  http.Options("/callback", not_allowed);
  server.Start();

  auto client = identity(rest_endpoint, kClientID, redirect);
  auto [verifier, challenge] = iam::NewPKCE();
  std::string url;
  try {
    url = client->AuthCodeURL(ctx, state, "", challenge, {});
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("reach the identity service: {}", e.what()), e);
  }

  status << fmt::format(
      "Opening the sign-in page in your browser. If it does not open, visit:\n\n  {}\n\n", url);
  status.flush();
  if (open_browser) open_browser(url);

  std::unique_lock<std::mutex> lock(slot->mu);
  const auto done = [&] { return slot->filled || !ctx.Err().empty(); };
  while (!done()) {
    auto until = net::Clock::now() + std::chrono::milliseconds(100);
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    slot->cv.wait_until(lock, until);
  }
  if (!slot->filled) throw orbelin::Error("sign-in timed out");
  if (slot->err) throw *slot->err;
  const std::string code = slot->code;
  lock.unlock();
  try {
    return sessionFrom(client->Exchange(ctx, code, verifier));
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("finish sign-in: {}", e.what()), e);
  }
}

}  // namespace cliconf
