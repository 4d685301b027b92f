#include "text/controls.h"

#include <fmt/format.h>

#include <array>
#include <sstream>

namespace text {
namespace {

bool IsC0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }
// Lead bytes of the multi-byte characters that are escaped.
bool IsLead(unsigned char c) { return c == 0xC2 || c == 0xD8 || c == 0xE2; }

// For the bytes of a sequence that starts with a lead byte: the code point when they are a whole
// character to escape, 0 while they may still become one, -1 when they cannot.
long Escaped(const std::string& seq) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (b(0)) {
    case 0xC2:  // C1 controls, U+0080-U+009F
      if (seq.size() < 2) return 0;
      return b(1) >= 0x80 && b(1) <= 0x9F ? b(1) : -1;
    case 0xD8:  // U+061C ARABIC LETTER MARK
      if (seq.size() < 2) return 0;
      return b(1) == 0x9C ? 0x061C : -1;
    case 0xE2: {
      if (seq.size() < 2) return 0;
      if (b(1) != 0x80 && b(1) != 0x81) return -1;
      if (seq.size() < 3) return 0;
      const long cp = 0x2000 + ((b(1) & 0x3F) << 6) + (b(2) & 0x3F);
      const bool escaped = cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                           (cp >= 0x2066 && cp <= 0x2069);
      return escaped && b(2) >= 0x80 && b(2) <= 0xBF ? cp : -1;
    }
    default:
      return -1;
  }
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::ostringstream out;
  {
    ControlFilterStream filter(out);
    filter << s;
  }
  return out.str();
}

std::string EscapeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

ControlFilterStream::ControlFilterStream(std::ostream& target)
    : std::ostream(nullptr), buf_(target) {
  rdbuf(&buf_);
}

ControlFilterStream::~ControlFilterStream() { flush(); }

ControlFilterStream::Buf::~Buf() {
  target_ << pending_;
  target_.flush();
}

void ControlFilterStream::Buf::Put(unsigned char c) {
  if (!pending_.empty()) {
    pending_ += static_cast<char>(c);
    const long cp = Escaped(pending_);
    if (cp == 0) return;
    if (cp > 0) {
      target_ << fmt::format("\\u{:04x}", cp);
      pending_.clear();
      return;
    }
    // Not one to escape: what was held goes out as it came, and c starts afresh.
    pending_.pop_back();
    target_ << pending_;
    pending_.clear();
  }
  if (IsLead(c)) {
    pending_ = static_cast<char>(c);
  } else if (IsC0(c)) {
    target_ << fmt::format("\\x{:02x}", c);
  } else {
    target_.put(static_cast<char>(c));
  }
}

ControlFilterStream::Buf::int_type ControlFilterStream::Buf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  Put(static_cast<unsigned char>(traits_type::to_char_type(ch)));
  return target_ ? ch : traits_type::eof();
}

std::streamsize ControlFilterStream::Buf::xsputn(const char* s, std::streamsize n) {
  // The bytes that may start something to escape, looked up rather than tested byte by byte.
  static const std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = IsC0(static_cast<unsigned char>(c)) || IsLead(static_cast<unsigned char>(c));
    }
    return t;
  }();
  // The common case, plain text, goes through in one piece.
  std::streamsize start = 0, i = 0;
  while (i < n) {
    if (pending_.empty()) {
      while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
      if (i == n) break;
    }
    target_.write(s + start, i - start);
    Put(static_cast<unsigned char>(s[i]));
    start = ++i;
  }
  target_.write(s + start, n - start);
  return target_ ? n : 0;
}

int ControlFilterStream::Buf::sync() {
  target_.flush();
  return target_ ? 0 : -1;
}

}  // namespace text
