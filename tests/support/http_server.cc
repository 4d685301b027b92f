/*
 * Runs an HTTP server on its own thread and sends each routed request through a single function
 * that records it and chooses the reply. A reply scripted for the app named in the request header
 * comes first, then one scripted for the method and path, then the optional handler, and last a
 * 404 noted as unexpected. One mutex guards scripts and records, as test and server threads both
 * use them. Shutdown joins the listening thread before the final check runs.
 */
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace support {

// Serve stores header names in lower case, so pass the name that way, as Serve does with
// "content-type".
std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string RecordedRequest::Form(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? "" : it->second.front();
}

namespace {

// Decodes form encoding: "a+b%3Dc" becomes "a b=c", and a literal plus has to arrive as "%2B".
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Repeated fields keep their order and a field without "=" gets an empty value: "a=1&a=2&b" gives
// a the values "1" and "2", and b "". Splitting comes before decoding, so an encoded "%26" or
// "%3D" inside a value does not act as a separator.
std::map<std::string, std::vector<std::string>> ParseForm(const std::string& body) {
  std::map<std::string, std::vector<std::string>> form;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!pair.empty()) {
      form[Unescape(pair.substr(0, eq))].push_back(
          eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return form;
}

FakeHttpServer::FakeHttpServer(Handler handler)
    : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
  // The routes capture this, so the object has to stay at one address while the server runs.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  // No Nagle delay and long-lived connections, so keep-alive measurements measure the client.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  // Binding happens here, before the thread starts, so port_ is set when the constructor returns.
  // The wait below also means a test can connect at once and Stop finds a running server.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // Stopping first means that no request is still being served while Verify reads the records or
  // the members are destroyed.
  Stop();
  // A test that forgets Verify() still learns of an unused reply or an unexpected request.
  if (!allow_unused_) Verify();
}

void FakeHttpServer::Stop() {
  server_->stop();
  // The joinable check lets a test call Stop early and the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

// The path must come without a query string, because Serve cuts the query off before the lookup.
void FakeHttpServer::Script(const std::string& method, const std::string& path, Reply reply,
                            Where where) {
  std::lock_guard<std::mutex> lock(mu_);
  reply.queued = where;
  script_[method + " " + path].push_back(std::move(reply));
}

void FakeHttpServer::ScriptApp(const std::string& method, const std::string& path,
                               const std::string& app, Reply reply, Where where) {
  std::lock_guard<std::mutex> lock(mu_);
  reply.queued = where;
  // The app becomes part of the key, as in "GET /x @shop", so each app has its own queue beside
  // the plain "GET /x" one.
  script_[method + " " + path + " @" + app].push_back(std::move(reply));
}

// Drops only the plain queue, not those made by ScriptApp. Replies removed unsent are no longer
// reported by Verify.
void FakeHttpServer::ClearScript(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.erase(method + " " + path);
}

void FakeHttpServer::Verify() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, replies] : script_) {
    for (const auto& r : replies) {
      if (!r.used) {
        ADD_FAILURE_AT(r.queued.file, r.queued.line) << "scripted reply never sent: " << key;
      }
    }
  }
  for (const auto& u : unexpected_) ADD_FAILURE() << "unexpected request: " << u;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::Requests(const std::string& method,
                                                      const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // Without a "?" find returns npos and substr keeps the whole target; "/a?b=1" gives "/a".
  r.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
  r.body = req.body;
  r.remote_port = req.remote_port;
  // A prefix test, since the type may be followed by parameters such as "; charset=utf-8".
  if (Lower(r.Header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
    r.form = ParseForm(req.body);
  }
  Reply reply;
  bool scripted = false;
  {
    // Recording and choosing happen under one lock, so two concurrent requests cannot both take
    // the same queued reply while others remain.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    auto it = script_.find(r.method + " " + r.path + " @" + r.Header("x-orbelin-app"));
    if (it == script_.end() || it->second.empty()) it = script_.find(r.method + " " + r.path);
    if (it != script_.end() && !it->second.empty()) {
      it->second.front().used = true;
      reply = it->second.front();
      // The last reply is never removed and so repeats for further requests.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      scripted = true;
    } else if (!handler_) {
      unexpected_.push_back(r.method + " " + r.target);
    }
  }
  if (!scripted) {
    if (handler_) {
      // Called without the lock, so a handler may itself call Requests or Script.
      reply = handler_(r);
    } else {
      reply = Reply{404, "404 page not found\n", "text/plain"};
    }
  }
  // Slept outside the lock, so a slow reply does not block other requests or the test's own calls.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  if (!keep_alive_) res.set_header("Connection", "close");
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

}  // namespace support
