/*
 * Decodes UTF-8 one code point at a time and builds the quoted forms on that decoder. DecodeRune
 * sets a width of at least 1 even when it fails, so the loops that step by it end on malformed
 * text too. Quote and QuoteRune keep what IsPrint accepts and pass the rest to AppendEscaped,
 * while ShellWord works on bytes and decodes nothing.
 */
#include "text/quote.h"

#include <fmt/format.h>

#include "text/strings.h"

namespace text {

// The caller must keep i below s.size(): the first byte is read without a check.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  *width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  int32_t r;
  int32_t min;
  // Bytes 0x80 to 0xC1 match no branch: they are continuation bytes, or leads that could only
  // begin an overlong form of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses what the lead byte alone lets through: E0 80 80 decodes to 0, below its min of 0x800,
  // and F4 90 80 80 to 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *width = n;
  return r;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w, ++count) {
    // ASCII is one byte a character: decoded only past it.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      w = 1;
      continue;
    }
    DecodeRune(s, i, &w);
  }
  return count;
}

namespace {

// Code points Go's unicode.IsPrint rejects that commonly reach a terminal: C1 controls, the soft
// hyphen, separators other than the space, zero-width and bidi format characters, BOM,
// interlinear annotations, private use areas and non-characters.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Go's strconv escapes.
constexpr Escape kQuoteEscapes[] = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
                                    {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}, {'\\', "\\\\"}};

void AppendEscaped(std::string& out, int32_t r, char quote) {
  // The table holds neither quote character, so the one in use reaches the next branch and gets
  // its backslash there.
  if (const auto escaped = EscapeIn(kQuoteEscapes, r)) {
    out += *escaped;
  } else if (r == quote) {
    out += '\\';
    out += quote;
  } else if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", r);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const int32_t r = DecodeRune(s, i, &w);
    if (r < 0) {
      // The width is 1 here, so s[i] is the whole bad piece and the next byte is decoded afresh.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r != '"' && r != '\\' && IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      AppendEscaped(out, r, '"');
    }
  }
  out += '"';
  return out;
}

std::string ShellWord(std::string_view s) {
  // An empty s must be quoted, or the word would vanish from the command line.
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_./:@%+=,-") == std::string_view::npos) {
    return std::string(s);
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string QuoteRune(unsigned char c) {
  std::string out = "'";
  if (c >= 0x80) {
    // A byte value above 0x7F stands for the code point U+0080..U+00FF.
    if (IsPrint(c)) {
      // Writes the code point as two UTF-8 bytes: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  } else if (c != '\\' && c != '\'' && IsPrint(c)) {
    out += static_cast<char>(c);
  } else {
    AppendEscaped(out, c, '\'');
  }
  out += "'";
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    if (DecodeRune(s, i, &w) < 0) return false;
  }
  return true;
}

}  // namespace text
