/*
 * Gives each sentinel a number of its own and walks the cause chain, outermost error first, to
 * find a kind or a request id.
 */
#include "base/error.h"

#include <atomic>

namespace orbelin {

Error Error::Sentinel(const std::string& message) {
  static std::atomic<int> next{1};
  Error e(message);
  e.kind_ = next++;
  return e;
}

Error Error::Also(const Error& sentinel, const Error& cause) {
  Error e(sentinel.what(), cause);
  e.kind_ = sentinel.kind_;
  return e;
}

std::string Error::RequestID() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->request_id_.empty()) return e->request_id_;
  }
  return "";
}

bool Is(const Error& err, const Error& target) {
  // Kind 0 marks an ordinary error; without this test two unrelated plain errors would match.
  if (target.Kind() == 0) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == target.Kind()) return true;
  }
  return false;
}

}  // namespace orbelin
