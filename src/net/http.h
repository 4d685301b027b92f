// net::HttpClient: one HTTP request in, status + body out, over libcurl (hidden here so that
// programs that never make a request never initialise it). GET and HEAD follow redirects within
// their origin, proxies and CA roots come from the system (plus ORBELIN_CA_FILE), the context's
// deadline and cancellation are honoured.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "wire/url.h"  // IWYU pragma: export

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty or when method is POST/PUT/PATCH
  // A GET or HEAD follows redirects to its own origin only (the identity service's requests,
  // whose answers say where secrets go); otherwise to any, without its credentials.
  bool same_origin_redirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found": code and reason phrase
  Headers headers;          // of the final answer, names as sent
  std::string body;         // at most the request's read limit
  bool truncated = false;   // the body was longer than the limit
};

// What a failure to reach the server or to read its answer wraps (refused, reset, name not
// resolved, TLS refused): a request that changes nothing may be sent again. Time-outs and an
// ended context are not of this kind.
const orbelin::Error& ErrTransport();

// The authorities every client of this process trusts besides the system's unless told
// otherwise: ORBELIN_CA_FILE, else what SetDefaultCAFile was given (the profile in force's,
// read once its file is). Thread-safe; the process environment is never changed.
std::string DefaultCAFile();
void SetDefaultCAFile(std::string path);
// Transport failures in which nothing was sent, from curl's own codes (each is ErrTransport
// too): the connection refused (nothing listens), the host's name not resolved.
const orbelin::Error& ErrRefused();
const orbelin::Error& ErrUnresolved();
// What a failed TLS handshake means, from the words gRPC (OpenSSL's) or libcurl report it in,
// so that both sides of the client say it alike; empty when the message is not one of them.
std::string ExplainTLS(const std::string& message);

// Waits before try attempt + 1 of a request that met a transient fault: 0.2 s doubling to at
// most 2 s, each wait 80-120 % of that (jitter, so clients that failed together do not return
// together). False when ctx ends first or its deadline falls before the wait's end.
bool Backoff(const Context& ctx, int attempt);

// The standard reason phrase of a status code ("Not Found"), or "" when none is defined.
std::string StatusText(int code);

// Reuses one connection (keep-alive) for consecutive requests to the same server.
// Thread-safe: requests of one client are serialised. Do is virtual so that the fuzz targets can
// feed answers to the decoders without a socket; nothing else overrides it.
class HttpClient {
 public:
  // timeout: overall limit of one request, 0 for none.
  explicit HttpClient(std::chrono::milliseconds timeout);
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws orbelin::Error on a transport failure, worded like Go's net/http:
  // `Get "http://x/y": <reason>`. Any status is a response, not an error.
  virtual HttpResponse Do(const Context& ctx, const HttpRequest& req, size_t limit) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

  // A PEM file of authorities trusted besides the system's; the constructor takes
  // DefaultCAFile(). Set before the first request.
  void SetCAFile(std::string path) { ca_file_ = std::move(path); }

 private:
  // One exchange, no redirect followed; location gets the absolute target of a redirect.
  // Do without the trace: the request and the redirects it may follow.
  HttpResponse Follow(const Context& ctx, const HttpRequest& req, size_t limit) const;
  HttpResponse Once(const Context& ctx, const HttpRequest& req, size_t limit,
                    std::string& location) const;

  std::chrono::milliseconds timeout_;
  std::string ca_file_;
  mutable std::mutex mu_;
  mutable void* handle_ = nullptr;  // CURL*
};

// The lower-case text before "://", or "" when the address has none.
std::string URLScheme(const std::string& url);

// What this program checks of an absolute address: its scheme (lower case) and the host of its
// authority (user info dropped, port kept). None without "scheme://", with a scheme that does
// not start with a letter or holds other than letters, digits, "+", "-", ".", or with a blank
// or control character anywhere.
struct URLParts {
  std::string scheme;
  std::string host;
};
std::optional<URLParts> SplitURL(const std::string& url);

// The request trace (--debug, ORBELIN_DEBUG=1): one line per request on standard error, with
// its time, what it asked (a procedure, a method and address), where, how it ended, how long
// it took and the service's request id. Nothing secret is in a line: no header, no body, and a
// URL's credentials and the values of its secret query parameters are hidden.
void SetTrace(int level);
int TraceLevel();
// Writes "debug: <time> <what>" when tracing.
void Trace(const std::string& what);
// A URL as the trace shows it.
std::string TracedURL(const std::string& url);

}  // namespace net
