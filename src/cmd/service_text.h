// Short table cells from API values, shared by the service commands. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cmd {

std::string dash(const std::string& s);
std::string yesNo(bool b);
std::string firstNonEmpty(const std::vector<std::string>& texts);
// s when it has at most n bytes, else its first n-1 bytes and "…".
std::string clip(const std::string& s, size_t n);
// The words of s joined by single spaces.
std::string oneLine(const std::string& s);
// "RESOURCE_STATE_RUNNING" -> "running".
std::string shortState(const std::string& state);
// "-", "<n>s", "<n>m", "<n>h", or the local date for 48 hours and more.
std::string age(const std::optional<std::chrono::system_clock::time_point>& t,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The first meaningful line of a deployment summary.
std::string summaryLine(const std::string& summary);
// The variable names an environment file defines, in order.
std::vector<std::string> envKeys(const std::string& env);
// Local date and time to the minute: "2024-03-05 14:07".
std::string localMinute(std::chrono::system_clock::time_point t);

}  // namespace cmd
