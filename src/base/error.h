// orbelin::Error: the one exception type that carries a failure from where it happens to main.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace orbelin {

// An error message, optionally wrapping the error that caused it, optionally tagged with a
// sentinel kind so callers can test for it through Is() whatever context was added on top.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Wraps cause: message is the full new text (the caller formats "context: cause").
  Error(const std::string& message, const Error& cause)
      : std::runtime_error(message), cause_(std::make_shared<Error>(cause)) {}

  // A sentinel: an error with a kind of its own that Is() recognises through any wrapping.
  static Error Sentinel(const std::string& message);
  // The sentinel's kind on a link of its own, with cause after it: an error that is of two
  // kinds (a call's status and a write in doubt) carries both.
  static Error Also(const Error& sentinel, const Error& cause);

  const Error* Cause() const { return cause_.get(); }
  int Kind() const { return kind_; }
  // The service's id of the request that failed, when it sent one (this error's or its
  // cause's): what support finds the request by.
  std::string RequestID() const;
  Error& SetRequestID(std::string id) {
    request_id_ = std::move(id);
    return *this;
  }

 private:
  std::shared_ptr<const Error> cause_;
  int kind_ = 0;
  std::string request_id_;
};

// Ends the command with status code and, when message is set, that line on standard error as it
// stands (no "error:" prefix): an interrupted wait (130) or a question answered no (1).
class ExitStatus : public std::exception {
 public:
  ExitStatus(int code, std::string message) : code_(code), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// True when err or any error it wraps was made from the sentinel target.
bool Is(const Error& err, const Error& target);

}  // namespace orbelin
