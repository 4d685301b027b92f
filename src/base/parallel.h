// Work side by side: a fixed number of worker threads taking items in turn.
#pragma once

#include <cstddef>
#include <functional>

namespace orbelin {

// Runs work(worker, item) for every item in [0, n) on at most `width` threads (worker in
// [0, width)) and returns when all are done. work must not throw: it keeps its own outcome per
// item, so the caller can report in item order. With n <= 1 or width <= 1 everything runs on
// the calling thread, as worker 0.
void sideBySide(size_t n, size_t width,
                const std::function<void(size_t worker, size_t item)>& work);

}  // namespace orbelin
