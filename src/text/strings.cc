#include "text/strings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace text {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(kSpace) - a + 1));
}

std::string TrimTrailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string EscapeHTML(std::string_view s) {
  static constexpr Escape kEntities[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\'', "&#39;"}, {'"', "&#34;"}};
  std::string out;
  for (char c : s) {
    if (const auto entity = EscapeIn(kEntities, c)) {
      out += *entity;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Redact(std::string message, std::string_view secret) {
  if (secret.size() < 8) return message;
  for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
    message.replace(at, secret.size(), "[redacted]");
  }
  return message;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cur = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, prev + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string Suggestions(const std::string& word, const std::vector<std::string>& names) {
  const auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& name : names) {
    // A name that holds the word ("size" in "page_size") counts as near.
    const size_t d = !word.empty() && lower(name).find(lower(word)) != std::string::npos
                         ? 1
                         : EditDistance(word, name);
    if (d <= std::max<size_t>(2, word.size() / 3)) near.emplace_back(d, name);
  }
  std::sort(near.begin(), near.end());
  if (near.empty()) return "";
  // Only the nearest: a close match hides the merely similar.
  const size_t best = near.front().first;
  near.erase(std::remove_if(near.begin(), near.end(),
                            [best](const auto& n) { return n.first > best + 1; }),
             near.end());
  std::string out = "\n\nDid you mean this?\n";
  for (size_t i = 0; i < near.size() && i < 3; ++i) out += "\t" + near[i].second + "\n";
  out.pop_back();
  return out;
}

}  // namespace text
