// FakeHttpServer: a real HTTP server on 127.0.0.1 (port chosen by the system) that answers
// with scripted responses and records every request. The base of the loopback identity
// provider and of the REST fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/where.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace support {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::map<std::string, std::vector<std::string>> form;  // decoded urlencoded body
  int remote_port = 0;  // the client's port: one value per connection

  std::string Header(const std::string& name) const;
  std::string Form(const std::string& name) const;  // first value or ""
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool used = false;  // set when the reply was sent at least once
  Where queued;       // where the test queued it, for a reply never sent
};

class FakeHttpServer {
 public:
  // handler answers requests that have no scripted reply; nullptr means 404.
  using Handler = std::function<Reply(const RecordedRequest&)>;
  explicit FakeHttpServer(Handler handler = nullptr);
  virtual ~FakeHttpServer();
  // Stops serving and waits for requests in progress. A derived server calls it from its own
  // destructor, so that no handler runs on members already destroyed. Idempotent.
  void Stop();

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // Queues a reply for "METHOD /path"; replies are used in order, the last one repeats.
  void Script(const std::string& method, const std::string& path, Reply reply,
              Where where = {__builtin_FILE(), __builtin_LINE()});
  void ClearScript(const std::string& method, const std::string& path);
  // The same for requests that carry X-Orbelin-App: app only, tried before the plain script, so
  // that requests made side by side get their own app's answers whatever their order.
  void ScriptApp(const std::string& method, const std::string& path, const std::string& app,
                 Reply reply, Where where = {__builtin_FILE(), __builtin_LINE()});
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;

  // Fails the running test for every scripted reply that was never sent, and for every request
  // that met neither a scripted reply nor a handler. The destructor does the same, unless
  // AllowUnused() was called: for a test that means "whatever is asked, if anything, is fine".
  void Verify() const;
  void AllowUnused() { allow_unused_ = true; }

  // Connections close after each answer unless keep-alive is on (benchmarks turn it on): a
  // client that keeps a connection would otherwise hold the server's shutdown for seconds.
  void SetKeepAlive(bool on) { keep_alive_ = on; }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  Handler handler_;
  bool allow_unused_ = false;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> unexpected_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> keep_alive_{false};
};

// application/x-www-form-urlencoded decoding.
std::map<std::string, std::vector<std::string>> ParseForm(const std::string& body);

}  // namespace support
