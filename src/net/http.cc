#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/error.h"

namespace net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
  size_t limit;
  bool aborted_by_ctx = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->limit - std::min(t->limit, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->truncated = true;
    return 0;  // stop reading: what is beyond the limit is never read
  }
  t->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts the headers of the next answer (after a redirect or a 100).
    t->resp->headers.clear();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    t->resp->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    t->resp->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->ctx->Err().empty()) {
    t->aborted_by_ctx = true;
    return 1;
  }
  return 0;
}

std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                  : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return w;
}

}  // namespace

std::string StatusText(int code) {
  static const std::map<int, std::string> texts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? "" : it->second;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResponse HttpClient::Do(const Context& ctx, const HttpRequest& req, size_t limit) const {
  const std::string where = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  if (std::string err = ctx.Err(); !err.empty()) throw orbelin::Error(where + ": " + err);
  GlobalInit();
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ == nullptr) handle_ = curl_easy_init();
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) throw orbelin::Error(where + ": cannot start an HTTP transfer");
  curl_easy_reset(curl);

  HttpResponse resp;
  Transfer t{&ctx, &resp, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  // The earlier of the client's time-out and the context's deadline bounds the request.
  auto limit_ms = timeout_.count();
  bool deadline_first = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
    left = std::max<long long>(left, 1);
    if (limit_ms == 0 || left < limit_ms) {
      limit_ms = left;
      deadline_first = true;
    }
  }
  if (limit_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));

  const bool body = !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                    req.method == "PATCH";
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_WRITE_ERROR && resp.truncated) {
    // We stopped reading at the limit on purpose.
  } else if (rc != CURLE_OK) {
    if (t.aborted_by_ctx || (rc == CURLE_OPERATION_TIMEDOUT && deadline_first)) {
      std::string err = ctx.Err();
      throw orbelin::Error(where + ": " + (err.empty() ? "context deadline exceeded" : err));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw orbelin::Error(where +
                           ": context deadline exceeded (Client.Timeout exceeded while awaiting "
                           "headers)");
    }
    throw orbelin::Error(where + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  // HTTP/2 has no reason phrase; use the standard one, as the status text always shows it.
  if (resp.status_text.empty()) {
    resp.status_text = fmt::format("{} {}", resp.status, StatusText(resp.status));
  } else {
    resp.status_text = fmt::format("{} {}", resp.status, resp.status_text);
  }
  return resp;
}

std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace net
