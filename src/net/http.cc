/*
 * Sends HTTP requests through a libcurl that is opened at run time, and holds the helpers around
 * that: error sentinels, retry waits, tracing and URL splitting. A request enters at Do, which
 * times and traces it; Follow repeats it along permitted redirects; Once performs a single
 * exchange, while libcurl calls back into OnBody, OnHeader and OnProgress to fill the answer and
 * watch the context. A client keeps one curl handle under its mutex, so its requests run one after
 * another. Process-wide state is the loaded library, the configured CA file and the trace level.
 * The CA file has to be set before a client is built, because the constructor copies the path.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "base/error.h"
#include "base/file.h"
#include "text/controls.h"
#include "text/strings.h"

namespace net {
namespace {

// libcurl and the ~30 libraries it pulls in are loaded on the first request, not at start-up:
// most runs (help, completion, gRPC commands) never make an HTTP request.
struct CurlAPI {
  // decltype does not evaluate its operand, so naming the functions here takes their types from
  // curl's header without making the program link against libcurl.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads the library once per process. A failure is kept in error and thrown on every later call
// without a new attempt; throwing inside the call_once body instead would make the next caller run
// it again.
const CurlAPI& Curl() {
  static std::once_flag once;
  static CurlAPI api;
  static std::string error;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a transfer;
    // RTLD_LOCAL keeps the library's symbols out of the process's global scope. The handle is
    // never closed, since the pointers in api must stay valid until exit.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      error = why ? why : "libcurl.so.4 not found";
      return;
    }
    // Looks a function up by name and casts it to the type of the field it fills. Only the first
    // missing name is recorded, so the message points at one cause.
    const auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
    };
    sym(api.global_init, "curl_global_init");
    sym(api.easy_init, "curl_easy_init");
    sym(api.easy_cleanup, "curl_easy_cleanup");
    sym(api.easy_reset, "curl_easy_reset");
    sym(api.easy_setopt, "curl_easy_setopt");
    sym(api.easy_perform, "curl_easy_perform");
    sym(api.easy_getinfo, "curl_easy_getinfo");
    sym(api.easy_strerror, "curl_easy_strerror");
    sym(api.slist_append, "curl_slist_append");
    sym(api.slist_free_all, "curl_slist_free_all");
    // The global set-up must come before any easy handle is made, and must not race with itself;
    // running it inside call_once gives both.
    if (error.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!error.empty()) throw orbelin::Error("load the HTTP library: " + error);
  return api;
}

// What the callbacks of one transfer share. It borrows the context and the response, so both must
// outlive easy_perform; limit counts body bytes, and aborted_by_ctx tells Once that the abort came
// from the context.
struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
  size_t limit;
  bool aborted_by_ctx = false;
};

// libcurl takes any return value other than len as a failed write and ends the transfer with
// CURLE_WRITE_ERROR. With a limit of 10, 8 bytes held and 5 arriving, room is 2: two bytes are
// kept, truncated is set and 0 is returned. A body that ends exactly at the limit is not marked
// truncated.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The min keeps this unsigned subtraction from wrapping should the body ever be longer than the
  // limit.
  const size_t room = t->limit - std::min(t->limit, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->truncated = true;
    return 0;  // stop reading: what is beyond the limit is never read
  }
  t->resp->body.append(data, len);
  return len;
}

// Called by libcurl once per header line, status lines and the closing blank line included; the
// blank line matches neither branch. Returning the full size tells libcurl to go on.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts the headers of the next answer (after a redirect or a 100).
    t->resp->headers.clear();
    // The reason phrase is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not
    // Found". With no second space, or nothing after it, the text stays empty and Once fills in
    // the standard phrase.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    t->resp->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // A value of nothing but blanks becomes empty: find_first_not_of then gives npos, and erase
    // removes the whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    t->resp->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// libcurl calls this regularly during a transfer, also while no data moves, which is how a
// cancellation reaches a request that is waiting. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->ctx->Err().empty()) {
    t->aborted_by_ctx = true;
    return 1;
  }
  return 0;
}

std::string MethodWord(const std::string& method) {
  std::string w = text::ToLower(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

// The standard phrase for a status code; an unlisted code gives an empty string, so Once then
// reports the number followed by a space.
std::string StatusText(int code) {
  static const std::map<int, std::string> texts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? "" : it->second;
}

namespace {
// Guards the path returned by ConfiguredCAFile; the reference must not be used without holding it.
std::mutex ca_mu;
std::string& ConfiguredCAFile() {
  static std::string path;
  return path;
}
}  // namespace

// The environment variable wins over the configured path and is read anew on each call. The
// configured path is returned as a copy made while the lock is held.
std::string DefaultCAFile() {
  const std::string given = orbelin::Getenv("ORBELIN_CA_FILE");
  if (!given.empty()) return given;
  std::lock_guard<std::mutex> lock(ca_mu);
  return ConfiguredCAFile();
}

// Affects clients built afterwards; an existing one keeps the path it copied in its constructor.
void SetDefaultCAFile(std::string path) {
  std::lock_guard<std::mutex> lock(ca_mu);
  ConfiguredCAFile() = std::move(path);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), ca_file_(DefaultCAFile()) {}

HttpClient::~HttpClient() {
  // The handle is made in Once after the library has loaded, so Curl() cannot throw here, where an
  // exception would end the process. A client that never sent a request does not load the library
  // just to be destroyed.
  if (handle_ != nullptr) Curl().easy_cleanup(static_cast<CURL*>(handle_));
}

// Matches fragments of the messages of TLS libraries, curl and gRPC, and returns the first
// explanation that fits, or an empty string. Once relies on the empty result: a non-empty one
// makes the failure permanent, so a fragment that also occurs in passing faults would stop those
// from being marked as transport failures.
std::string ExplainTLS(const std::string& message) {
  const auto has = [&](const char* words) { return message.find(words) != std::string::npos; };
  if (has("certificate verify failed") || has("CERTIFICATE_VERIFY_FAILED") ||
      has("SSL certificate problem")) {
    return "the server's certificate is not signed by an authority this machine trusts (set "
           "ORBELIN_CA_FILE to the PEM file of a private one)";
  }
  if ((has("Peer name") && has("not in peer certificate")) ||
      has("no alternative certificate subject name") || has("does not match target host name")) {
    return "the server's certificate is not for the host name in the address";
  }
  if (has("wrong version number") || has("WRONG_VERSION_NUMBER") || has("packet length too long") ||
      has("http request")) {
    return "the server does not speak TLS on this port (give host:port for plaintext)";
  }
  if (has("missing selected ALPN property")) {
    return "the server speaks TLS but not gRPC on this port (is it the REST address?)";
  }
  if (has("failed to connect to all addresses") && has("Socket closed")) {
    return "the server closed the connection at once (if it speaks TLS, give its address as "
           "https://host:port)";
  }
  return "";
}

// This sentinel and the two below are built on first use and returned by reference, so every
// caller compares against the same object.
const orbelin::Error& ErrTransport() {
  static const orbelin::Error err = orbelin::Error::Sentinel("transport failure");
  return err;
}

// Once attaches this together with ErrTransport, so a caller can single out a refused connection
// or treat it as one more transport failure.
const orbelin::Error& ErrRefused() {
  static const orbelin::Error err = orbelin::Error::Sentinel("connection refused");
  return err;
}

const orbelin::Error& ErrUnresolved() {
  static const orbelin::Error err = orbelin::Error::Sentinel("host not resolved");
  return err;
}

bool Backoff(const Context& ctx, int attempt) {
  using namespace std::chrono;
  // Capping the shift at 4 keeps it in range for large attempt numbers; 200 << 4 is 3200, which
  // the outer min brings down to 2000.
  const auto base = std::min(milliseconds(200 << std::min(attempt - 1, 4)), milliseconds(2000));
  // One generator per thread, because std::mt19937 may not be used from several threads without a
  // lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto wait =
      duration_cast<milliseconds>(base * std::uniform_real_distribution<>(0.8, 1.2)(random));
  const auto until = Clock::now() + wait;
  // When the deadline falls before the wait would end, give up at once instead of sleeping towards
  // a certain failure.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) return false;
  return SleepUntil(ctx, until);
}

namespace {
// Relaxed order is enough: the level stands alone and no other data is published through it.
std::atomic<int> trace_level{0};
}  // namespace

void SetTrace(int level) { trace_level.store(level, std::memory_order_relaxed); }
int TraceLevel() { return trace_level.load(std::memory_order_relaxed); }

// Writes one line with a UTC time to standard error; 1234 ms after the epoch reads
// 1970-01-01T00:00:01.234Z. The text may hold words from a server, so its control characters are
// escaped.
void Trace(const std::string& what) {
  if (TraceLevel() <= 0) return;
  static std::mutex mu;
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const std::string line =
      fmt::format("debug: {:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z {}\n",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count() % 1000), text::EscapeControls(what));
  // The line is formatted before the lock is taken and written in one call under it, so lines of
  // several threads do not mix.
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string TracedURL(const std::string& url) {
  std::string out = url;
  // user:password@ in the authority.
  if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?#", start);
    // Searches backwards from the end of the authority, so a password containing "@" is covered
    // whole and an "@" in the path or query is left alone.
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) out.replace(start, at - start, "[hidden]");
  }
  const size_t query = out.find('?');
  if (query == std::string::npos) return out;
  static const char* const kSecret[] = {
      "code",          "code_verifier",    "access_token", "refresh_token", "id_token", "token",
      "client_secret", "client_assertion", "password",     "secret",        "assertion"};
  std::string rebuilt = out.substr(0, query + 1);
  size_t from = query + 1;
  // The bound is inclusive so that an empty last pair, after a trailing "&", is still visited;
  // after the last pair from is size + 1, which ends the loop.
  while (from <= out.size()) {
    size_t amp = out.find('&', from);
    if (amp == std::string::npos) amp = out.size();
    const std::string pair = out.substr(from, amp - from);
    const size_t eq = pair.find('=');
    // Without "=" eq is npos and the key is the whole pair; it is then copied unchanged, since
    // there is no value to hide.
    const std::string key = pair.substr(0, eq);
    bool secret = false;
    for (const char* k : kSecret) secret = secret || text::EqualFold(key, k);
    rebuilt += secret && eq != std::string::npos ? key + "=[hidden]" : pair;
    if (amp < out.size()) rebuilt += "&";
    from = amp + 1;
  }
  return rebuilt;
}

// With tracing off this is Follow alone. With it on, the time covers the redirects too, and the
// line shows the address first asked for next to the final status.
HttpResponse HttpClient::Do(const Context& ctx, const HttpRequest& req, size_t limit) const {
  if (TraceLevel() <= 0) return Follow(ctx, req, limit);
  const auto start = std::chrono::steady_clock::now();
  const auto took = [&] {
    return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
  };
  try {
    HttpResponse resp = Follow(ctx, req, limit);
    std::string id;
    for (const auto& [name, value] : resp.headers) {
      // The id comes from the server, so at most 128 bytes of it go into the trace line.
      if (text::EqualFold(name, "x-request-id")) id = value.substr(0, 128);
    }
    Trace(fmt::format("http {} {} {} {}{}", req.method, TracedURL(req.url), resp.status, took(),
                      id.empty() ? "" : " request-id=" + id));
    return resp;
  } catch (const std::exception& e) {
    Trace(fmt::format("http {} {} failed after {}: {}", req.method, TracedURL(req.url), took(),
                      e.what()));
    // A bare throw keeps the exception's own type and its sentinels, which callers test for.
    throw;
  }
}

// Changes a copy of the request from hop to hop. At most 10 redirects are followed; the eleventh
// answer is returned even if it redirects again. The client's time-out starts afresh for each hop,
// while the context's deadline bounds them together.
HttpResponse HttpClient::Follow(const Context& ctx, const HttpRequest& req, size_t limit) const {
  HttpRequest hop = req;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    HttpResponse resp = Once(ctx, hop, limit, location);
    // Only a GET or HEAD follows a redirect: a request body (a secret, a refresh token) is
    // never sent again elsewhere. It never goes from https to http; to another origin
    // (scheme, host or port) only when the request allows it, and then without its
    // credentials. Any other redirect is the answer, reported with its status.
    if (location.empty() || (hop.method != "GET" && hop.method != "HEAD") || redirects == 10) {
      return resp;
    }
    const auto from = SplitURL(hop.url), to = SplitURL(location);
    if (!from || !to || (from->scheme == "https" && to->scheme != "https")) return resp;
    if (from->scheme != to->scheme || from->host != to->host) {
      if (req.same_origin_redirects) return resp;
      // The headers are removed from the copy for good: a later hop back to the first origin does
      // not get them again.
      std::erase_if(hop.headers, [](const auto& h) {
        return text::EqualFold(h.first, "authorization") || text::EqualFold(h.first, "cookie");
      });
    }
    hop.url = location;
  }
}

// Performs one exchange. location is set to the target when the answer is a redirect and is
// otherwise left as the caller passed it. An HTTP error status is a normal return; exceptions are
// for requests that could not be sent or completed.
HttpResponse HttpClient::Once(const Context& ctx, const HttpRequest& req, size_t limit,
                              std::string& location) const {
  const std::string where = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  if (std::string err = ctx.Err(); !err.empty()) throw orbelin::Error(where + ": " + err);
  // Only http and https: curl would guess a scheme for an address without one.
  if (const std::string scheme = URLScheme(req.url); scheme != "http" && scheme != "https") {
    throw orbelin::Error(where + ": unsupported protocol scheme \"" + scheme + "\"");
  }
  // Loaded after the checks above, so an ended context or an unsupported address is reported
  // without opening libcurl.
  const CurlAPI& c = Curl();
  // Held until the function returns: an easy handle must not be used by two threads at once. A
  // second request on the same client therefore waits here, and this wait does not watch its
  // context.
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ == nullptr) handle_ = c.easy_init();
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) throw orbelin::Error(where + ": cannot start an HTTP transfer");
  // Clears the options of the previous request, among them pointers to that call's local
  // variables, but keeps the handle's open connections for reuse.
  c.easy_reset(curl);

  HttpResponse resp;
  Transfer t{&ctx, &resp, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by Do, which checks where they lead first.
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A private authority (a sandbox under --tls, a company's own) besides the system's.
  if (!ca_file_.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  c.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default; without this OnProgress is not called and a cancellation
  // would go unnoticed during the transfer.
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  c.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  // The earlier of the client's time-out and the context's deadline bounds the request.
  auto limit_ms = timeout_.count();
  // Remembers which bound was chosen, because libcurl reports both with the same time-out code.
  // With a 15000 ms time-out and 4000 ms left, 4000 is used and this is true; with 20000 ms left,
  // 15000 is used and it stays false.
  bool deadline_first = false;
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // At least 1 ms, because libcurl reads 0 as no time-out at all, which would let a request with
    // a passed deadline run unbounded.
    left = std::max<long long>(left, 1);
    if (limit_ms == 0 || left < limit_ms) {
      limit_ms = left;
      deadline_first = true;
    }
  }
  if (limit_ms > 0) c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));

  // POST, PUT and PATCH take the body path even when empty, so that the request states a length of
  // 0.
  const bool body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET") {
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    c.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (body) {
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until
    // easy_perform returns. The explicit size lets the body contain NUL bytes.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // A line break in a value would end the header and start one of the sender's choosing.
  for (const auto& [name, value] : req.headers) {
    // The explicit lengths put the NUL inside the searched sets; a plain literal would end at it.
    // A colon is refused in names only, as values may hold one.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos) {
      throw orbelin::Error(
          fmt::format("the {} header holds a line break or NUL and was not sent", name));
    }
  }
  // Built after every header has passed the check, so the exception above has no list to free.
  // slist_append copies each string, which lets the temporaries go.
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = c.slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = c.slist_append(headers, "Expect:");
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = c.easy_perform(curl);
  c.slist_free_all(headers);
  // The list has just been freed, and the handle outlives this call, so it must not keep pointing
  // at it.
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_WRITE_ERROR && resp.truncated) {
    // We stopped reading at the limit on purpose.
  } else if (rc != CURLE_OK) {
    if (t.aborted_by_ctx || (rc == CURLE_OPERATION_TIMEDOUT && deadline_first)) {
      const orbelin::Error* done = ctx.Done();
      // libcurl's timer may fire slightly before the context counts as ended; Done() is then still
      // null, and the deadline is named as the cause because it was the bound in force.
      const orbelin::Error& cause = done != nullptr ? *done : ErrDeadlineExceeded();
      throw orbelin::Error(where + ": " + cause.what(), cause);
    }
    // The client's own time-out ran out, not the context, so no sentinel is attached: a test for
    // ErrDeadlineExceeded should not match it.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw orbelin::Error(where +
                           ": context deadline exceeded (Client.Timeout exceeded while awaiting "
                           "headers)");
    }
    // The error buffer holds the specific reason but can be empty for some failures; the general
    // text for the code stands in then.
    std::string detail = errbuf[0] ? errbuf : c.easy_strerror(rc);
    // A certificate refused or TLS against plaintext cannot heal: not a transient fault, so
    // never tried again (and nothing was sent).
    if (const std::string why = ExplainTLS(detail); !why.empty()) {
      throw orbelin::Error(where + ": " + detail + ": " + why);
    }
    if (rc == CURLE_COULDNT_CONNECT) {
      throw orbelin::Error(where + ": " + detail,
                           orbelin::Error::Also(ErrRefused(), ErrTransport()));
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      throw orbelin::Error(where + ": " + detail,
                           orbelin::Error::Also(ErrUnresolved(), ErrTransport()));
    }
    throw orbelin::Error(where + ": " + detail, ErrTransport());
  }
  long code = 0;
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  char* redirect = nullptr;
  // libcurl gives the target as an absolute address without following it, or null when there is
  // none. The string belongs to the handle, hence the copy.
  if (c.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    location = redirect;
  }
  resp.status = static_cast<int>(code);
  // HTTP/2 has no reason phrase; use the standard one, as the status text always shows it.
  if (resp.status_text.empty()) {
    resp.status_text = fmt::format("{} {}", resp.status, StatusText(resp.status));
  } else {
    resp.status_text = fmt::format("{} {}", resp.status, resp.status_text);
  }
  return resp;
}

std::string URLScheme(const std::string& url) {
  const size_t colon = url.find("://");
  return text::ToLower(colon == std::string::npos ? "" : url.substr(0, colon));
}

std::optional<URLParts> SplitURL(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < colon; ++i) {
    // The cast matters: passing a negative char to isalnum is undefined, and bytes above 0x7F are
    // negative where char is signed.
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (unsigned char c : url) {
    // Refuses spaces and control characters anywhere in the address, not just in the host.
    if (c <= ' ' || c == 0x7F) return std::nullopt;
  }
  const size_t start = colon + 3;
  std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
  // Drops user information up to the last "@", so credentials in an address do not affect the
  // origin comparison.
  if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return URLParts{URLScheme(url), host};
}

}  // namespace net
