// Work side by side: a fixed number of worker threads taking items in turn.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace orbelin {

// Runs work(worker, item) for every item in [0, n) on at most `width` threads (worker in
// [0, width)) and returns when all are done. work must not throw: it keeps its own outcome per
// item, so the caller can report in item order. With n <= 1 or width <= 1 everything runs on
// the calling thread, as worker 0.
void sideBySide(size_t n, size_t width,
                const std::function<void(size_t worker, size_t item)>& work);

// Runs every call side by side and returns when all are done; when any threw, throws what the
// first of them (in their order) threw, so the failure reported is the one a run one after
// another would report.
void allAtOnce(const std::vector<std::function<void()>>& calls);

}  // namespace orbelin
