/*
 * Small text helpers that work on bytes and ASCII letters, without consulting the locale. The
 * case-blind functions rest on ToLower, and the rest fall into trimming, escaping and the "Did you
 * mean this?" hint. For that hint a typed word passes from Suggestions to Nearest, which scores
 * each name with EditDistance, and the surviving names go to DidYouMean to be laid out as text.
 * Near is a separate, unranked filter over the same distance.
 */
#include "text/strings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace text {

std::string CutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // s[n] is the first byte to go, and the early return above guarantees that it exists. While it
  // is a continuation byte (10xxxxxx) the cut would split a character, so n moves back to the lead
  // byte and the whole character is dropped: the 3 bytes of "aé" cut to 2 leave "a".
  s.resize(n);
  return s;
}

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
    // One pass over the input, so the '&' of an entity just written is not escaped again. Bytes of
    // multi-byte UTF-8 characters match no table entry and pass through unchanged.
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

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(std::string(a)) == ToLower(std::string(b));
}

size_t EditDistance(std::string_view a_, std::string_view b_, size_t most) {
  // The distance is at least the difference in length, and never less than a row's least.
  const size_t gap = a_.size() > b_.size() ? a_.size() - b_.size() : b_.size() - a_.size();
  // Every result past the limit is most + 1, which is why the default limit is SIZE_MAX - 1: one
  // more still fits in size_t.
  if (gap > most) return most + 1;
  const std::string a = ToLower(std::string(a_)), b = ToLower(std::string(b_));
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    size_t least = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cur = row[j];
      // One row stands for the whole table: row[j] still holds the line above, row[j - 1] is
      // already new, and prev keeps the diagonal value that was overwritten. A swap of neighbours
      // costs two, so "siez" is 2 away from "size".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      least = std::min(least, row[j]);
      prev = cur;
    }
    if (least > most) return most + 1;
  }
  return std::min(row[b.size()], most + 1);
}

std::vector<std::string> Near(std::string_view word, const std::vector<std::string>& names,
                              bool prefix) {
  const std::string lower = ToLower(std::string(word));
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (EditDistance(word, name, 2) <= 2 || (prefix && ToLower(name).starts_with(lower))) {
      out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& names) {
  const std::string lower = ToLower(std::string(word));
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& name : names) {
    // A name that holds the word ("size" in "page_size") counts as near.
    const size_t most = std::max<size_t>(2, word.size() / 3);
    // Holding the word scores 1 whatever the lengths, so "size" finds "page_size" although five
    // insertions separate them. An exact match also scores 1.
    const size_t d = !word.empty() && ToLower(name).find(lower) != std::string::npos
                         ? 1
                         : EditDistance(word, name, most);
    if (d <= most) near.emplace_back(d, name);
  }
  // Pairs sort by distance and then by name, so ties come out in byte order.
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  // Only the nearest: a close match hides the merely similar.
  for (const auto& [d, name] : near) {
    // Scores of 1, 2 and 3 keep the first two names.
    if (d > near.front().first + 1 || out.size() == 3) break;
    out.push_back(name);
  }
  return out;
}

std::string DidYouMean(const std::vector<std::string>& names, size_t most) {
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?";
  for (size_t i = 0; i < names.size() && i < most; ++i) out += "\n\t" + names[i];
  return out;
}

std::string Suggestions(std::string_view word, const std::vector<std::string>& names) {
  return DidYouMean(Nearest(word, names));
}

}  // namespace text
