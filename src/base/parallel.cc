/*
 * Shares items among threads through one atomic counter, and builds on that a variant that keeps
 * each call's exception.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace orbelin {

void sideBySide(size_t n, size_t width,
                const std::function<void(size_t worker, size_t item)>& work) {
  width = std::min(width, n);
  if (width <= 1) {
    for (size_t i = 0; i < n; ++i) work(0, i);
    return;
  }
  std::atomic<size_t> next{0};
  const auto run = [&](size_t worker) {
    // With n = 3 and two workers the counter ends at 5: each worker stops on an index past the
    // end.
    for (size_t i; (i = next.fetch_add(1)) < n;) work(worker, i);
  };
  std::vector<std::thread> threads;
  threads.reserve(width - 1);
  for (size_t w = 1; w < width; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
}

void allAtOnce(const std::vector<std::function<void()>>& calls) {
  std::vector<std::exception_ptr> failed(calls.size());
  sideBySide(calls.size(), calls.size(), [&](size_t, size_t i) {
    try {
      calls[i]();
    } catch (...) {
      // An exception escaping a std::thread would end the process, so it waits in the call's own
      // slot.
      failed[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace orbelin
