// Instants as RFC 3339 text (Go's time.RFC3339 layout: whole seconds, "Z" for UTC).
#pragma once

#include <chrono>
#include <string>

namespace text {

using Time = std::chrono::system_clock::time_point;

// "2026-12-15T04:29:58Z" in UTC, or with the local zone's offset ("+01:00") when local is set.
std::string FormatRFC3339(Time t, bool local = false);

}  // namespace text
