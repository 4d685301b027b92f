// Small text helpers used across modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// s without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);
// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string CutUTF8(std::string s, size_t n);

// message with every occurrence of secret replaced by "[redacted]": for texts from servers that
// may echo a credential we sent. Secrets shorter than 8 bytes are left alone (they would
// match ordinary words).
std::string Redact(std::string message, std::string_view secret);
// s without any trailing c ("http://x///" -> "http://x" for '/').
std::string TrimTrailing(std::string_view s, char c);
// s with & < > ' " written as HTML entities, as Go's html.EscapeString does.
std::string EscapeHTML(std::string_view s);
// A character and the text that stands for it in an escaped form ('\n' -> "\\n").
struct Escape {
  int32_t rune;
  std::string_view text;
};
// r's text in an escape table, or nothing when the table leaves r as it is.
template <size_t N>
constexpr std::optional<std::string_view> EscapeIn(const Escape (&table)[N], int32_t r) {
  for (const Escape& e : table) {
    if (e.rune == r) return e.text;
  }
  return std::nullopt;
}

// The Levenshtein distance of a and b, letters compared without case: how far a typed word is
// from a known name, for "Did you mean this?". Past most (when given) the answer is only
// "more than most" (most + 1), found without filling the whole table.
size_t EditDistance(std::string_view a, std::string_view b, size_t most = SIZE_MAX - 1);

// s with the ASCII letters A-Z lowered and every other byte as it is: for protocol words
// (schemes, header names, answers to a question), which the locale must not change.
std::string ToLower(std::string s);
std::string ToUpper(std::string s);
// a and b equal with ASCII letters compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// The names near word, in the order given: within an edit distance of 2, or (with prefix)
// starting with word, letters compared without case.
std::vector<std::string> Near(std::string_view word, const std::vector<std::string>& names,
                              bool prefix);
// The closest of names to word: the nearest by edit distance, within a third of the word's
// length, or holding the word; at most three.
std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& names);
// "\n\nDid you mean this?\n\t<name>..." for names (the first `most` of them), or "" for none:
// the hint every "unknown ..." error ends with.
std::string DidYouMean(const std::vector<std::string>& names, size_t most = 3);
// DidYouMean(Nearest(word, names)).
std::string Suggestions(std::string_view word, const std::vector<std::string>& names);

}  // namespace text
