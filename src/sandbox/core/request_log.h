// What the sandbox says of the requests it answers: lines on standard error, written by a
// thread of their own so that no call waits for the terminal or a log file, and the last
// requests answered, for the console's request log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sandbox {

struct Caller;

// One answered request, as the console's request log shows it.
struct LoggedRequest {
  std::string time;        // RFC 3339, in milliseconds
  std::string caller;      // e-mail address or subject; empty when the caller is not known
  std::string tenant;      // the caller's tenant; empty when the caller is not known
  std::string request;     // "ComputeService/CreateInstance", or "GET /api/paas/svc-1"
  std::string status;      // "OK", "NOT_FOUND", or an HTTP status ("503")
  std::string app;         // the app the request named or acted in; empty when none
  std::string message;     // why it failed: the status message or the error body's, on one line
  std::string request_id;  // the id its answer carried (x-request-id, X-Request-Id)
  double duration_ms = 0;
};
// How many requests the log keeps.
inline constexpr size_t kLoggedRequests = 500;

class RequestLog {
 public:
  RequestLog();
  // Writes what is still held.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // One line on standard error, stamped and escaped (paths and names come from clients).
  void Line(const std::string& line);
  // Keeps a request for the console (the last kLoggedRequests); start is when it came.
  // message: why it failed (escaped and cut to a line here); app: the app it named.
  void Remember(const Caller* caller, std::string request, std::string status,
                std::chrono::steady_clock::time_point start, std::string_view message = "",
                std::string app = "", std::string request_id = "");
  // The requests kept, oldest first.
  std::vector<LoggedRequest> Recent();
  // A new request's id: "req-" and 16 hex digits, never the same twice in a run.
  static std::string NewID();

 private:
  void Write();

  std::mutex lines_mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> lines_;
  bool stop_ = false;
  std::mutex recent_mu_;
  std::deque<LoggedRequest> recent_;
  std::thread writer_;  // last: started once the rest is ready, joined first
};

}  // namespace sandbox
