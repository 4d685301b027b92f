// A line of a test: where an answer was queued or a table row written, so that a failure it
// causes later (an answer never sent) points there. Filled by the compiler's __builtin_FILE and
// __builtin_LINE as a default argument, which clang 14 supports and std::source_location, with
// the libstdc++ we build against, does not.
#pragma once

namespace support {

struct Where {
  const char* file = "";
  int line = 0;
};

}  // namespace support
