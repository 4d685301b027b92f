// Instants as RFC 3339 text (Go's time.RFC3339 layout: whole seconds, "Z" for UTC).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace text {

using Time = std::chrono::system_clock::time_point;

// "2026-12-15T04:29:58Z" in UTC, or with the local zone's offset ("+01:00") when local is set.
std::string FormatRFC3339(Time t, bool local = false);

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of seconds; none on bad text.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace text
