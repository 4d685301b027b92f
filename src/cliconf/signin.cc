#include "cliconf/signin.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "cliconf/tokens.h"
#include "cliconf/tokens_internal.h"
#include "iam/client.h"
#include "net/http.h"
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

// One request as the callback server reads it.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // the first value of each name, decoded
};

// The query of a request target: "+" is a space and %XX escapes are decoded; the first value
// of a name counts. A malformed pair is skipped.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = wire::QueryUnescape(pair.substr(0, eq));
    auto value = wire::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (key && value) out.emplace(*key, *value);
  }
  return out;
}

// The loopback server of the browser sign-in: HTTP/1.1, one request per connection, GET and
// HEAD on /callback only (405 for other methods, 404 for other paths), a request head of at
// most 16 KiB read within 10 seconds. Written here rather than taken from a library so that the
// program loads no HTTP server code for its other commands. Each connection has its own
// thread, so a slow client never holds up the real callback; stopping closes the listener at
// once, and connection threads finish on their own.
class CallbackServer {
 public:
  using Handler = std::function<std::string(const Request&)>;  // the page to answer with

  CallbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int saved = errno;
      close(fd_);
      fd_ = -1;
      errno = saved;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CallbackServer() {
    if (fd_ < 0) return;
    stopping_->store(true);
    shutdown(fd_, SHUT_RDWR);  // wakes the accept loop
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const { return port_; }

  void Start(Handler handler) {
    thread_ = std::thread([fd = fd_, stopping = stopping_, handler = std::move(handler)] {
      while (!stopping->load()) {
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([conn, handler] {
          Serve(conn, handler);
          close(conn);
        }).detach();
      }
    });
  }

 private:
  static void Send(int conn, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(conn, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  static void Answer(int conn, int status, const char* reason, const std::string& body, bool head) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, reason);
    if (!body.empty()) out += "Content-Type: text/html; charset=utf-8\r\n";
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    if (!head) out += body;
    Send(conn, out);
  }

  static void Serve(int conn, const Handler& handler) {
    constexpr size_t kHeadLimit = 16 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kHeadLimit)
        return Answer(conn, 431, "Request Header Fields Too Large", "", false);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[4096];
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET /callback?state=...&code=... HTTP/1.1"
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return Answer(conn, 400, "Bad Request", "", false);
    Request req;
    req.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = ParseQuery(target.substr(q + 1));
    const bool is_head = req.method == "HEAD";
    if (req.path != "/callback") return Answer(conn, 404, "Not Found", "", is_head);
    if (req.method != "GET" && !is_head) {
      return Answer(conn, 405, "Method Not Allowed", "", false);
    }
    Answer(conn, 200, "OK", handler(req), is_head);
  }

  int fd_ = -1;
  int port_ = -1;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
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
  const std::string state = crypto::RandomString(16);

  // The server starts serving before anything else can fail, so that stopping it on the way out
  // always closes the listener.
  auto slot = std::make_shared<Slot>();
  server.Start([slot, state](const Request& req) {
    const auto param = [&](const char* name) {
      auto it = req.query.find(name);
      return it == req.query.end() ? std::string() : it->second;
    };
    // Anything on this machine can reach the port: an answer that does not carry this
    // sign-in's state is not the browser's, and the sign-in keeps waiting for the real one.
    if (param("state") != state) {
      return callbackPage(
          "This answer does not belong to the sign-in that is waiting; it was ignored.");
    }
    std::optional<orbelin::Error> err;
    std::string code;
    if (!param("error").empty()) {
      const std::string why =
          param("error_description").empty() ? param("error") : param("error_description");
      err = orbelin::Error("sign-in failed: " + why);
    } else if (param("code").empty()) {
      err = orbelin::Error("the sign-in answer has no code");
    } else {
      code = param("code");
    }
    slot->Offer(code, err);
    return callbackPage(
        err ? err->what()
            : "You are signed in. You can close this tab and return to the terminal.");
  });

  auto client = identity(rest_endpoint, kClientID, redirect);
  auto [verifier, challenge] = crypto::NewPKCE();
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
