#include "sandbox/core/request_log.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <atomic>
#include <cstdio>

#include "crypto/crypto.h"
#include "sandbox/core/world.h"
#include "text/controls.h"
#include "text/strings.h"

namespace sandbox {

using google::protobuf::util::TimeUtil;

RequestLog::RequestLog() : writer_([this] { Write(); }) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard<std::mutex> lock(lines_mu_);
    stop_ = true;
  }
  ready_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void RequestLog::Line(const std::string& line) {
  // A line feed or an escape sequence from a client must not forge a line or reach the
  // terminal raw.
  std::string entry = Now3339() + " " + text::EscapeControls(text::EscapeLineBreaks(line)) + "\n";
  std::unique_lock<std::mutex> lock(lines_mu_);
  // A log that falls this far behind holds its callers back rather than growing.
  room_.wait(lock, [&] { return lines_.size() < 10000; });
  lines_.push_back(std::move(entry));
  ready_.notify_one();
}

void RequestLog::Write() {
  std::unique_lock<std::mutex> lock(lines_mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !lines_.empty() || stop_; });
    if (lines_.empty()) return;
    std::deque<std::string> lines;
    lines.swap(lines_);
    room_.notify_all();
    lock.unlock();
    std::string out;
    for (const std::string& l : lines) out += l;
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    lock.lock();
  }
}

void RequestLog::Remember(const Caller* caller, std::string request, std::string status,
                          std::chrono::steady_clock::time_point start, std::string_view message,
                          std::string app, std::string request_id) {
  LoggedRequest r;
  const auto now = std::chrono::system_clock::now();
  r.time = TimeUtil::ToString(TimeUtil::MillisecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  if (caller != nullptr) {
    r.caller = caller->email.empty() ? caller->subject : caller->email;
    r.tenant = caller->tenant;
  }
  r.request = std::move(request);
  r.status = std::move(status);
  r.app = std::move(app);
  r.request_id = std::move(request_id);
  // One line of at most 300 bytes, cut where a character begins.
  r.message = text::EscapeLineBreaks(message);
  if (r.message.size() > 300) r.message = text::CutUTF8(std::move(r.message), 300) + "...";
  r.duration_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(recent_mu_);
  recent_.push_back(std::move(r));
  if (recent_.size() > kLoggedRequests) recent_.pop_front();
}

std::vector<LoggedRequest> RequestLog::Recent() {
  std::lock_guard<std::mutex> lock(recent_mu_);
  return {recent_.begin(), recent_.end()};
}

std::string RequestLog::NewID() {
  // A random start per run and a count: unique, and cheap per call.
  static const uint64_t base = [] {
    uint64_t b = 0;
    const std::string r = crypto::RandomBytes(8);
    for (unsigned char c : r) b = (b << 8) | c;
    return b;
  }();
  static std::atomic<uint64_t> count{0};
  return fmt::format("req-{:016x}", base + count.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace sandbox
