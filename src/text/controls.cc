#include "text/controls.h"

#include <fmt/format.h>

namespace text {
namespace {

bool IsC0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }
bool IsC1Follower(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsC0(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && IsC1Follower(static_cast<unsigned char>(s[i + 1]))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ControlFilterStream::ControlFilterStream(std::ostream& target) : std::ostream(nullptr), buf_(target) {
  rdbuf(&buf_);
}

ControlFilterStream::~ControlFilterStream() { flush(); }

ControlFilterStream::Buf::~Buf() {
  if (pending_c2_) target_.put(static_cast<char>(0xC2));
  target_.flush();
}

void ControlFilterStream::Buf::Put(unsigned char c) {
  if (pending_c2_) {
    pending_c2_ = false;
    if (IsC1Follower(c)) {
      target_ << fmt::format("\\u{:04x}", c);
      return;
    }
    target_.put(static_cast<char>(0xC2));
  }
  if (c == 0xC2) {
    pending_c2_ = true;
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
  // The common case, plain text, goes through in one piece.
  std::streamsize start = 0;
  for (std::streamsize i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!pending_c2_ && !IsC0(c) && c != 0xC2) continue;
    target_.write(s + start, i - start);
    Put(c);
    start = i + 1;
  }
  target_.write(s + start, n - start);
  return target_ ? n : 0;
}

int ControlFilterStream::Buf::sync() {
  target_.flush();
  return target_ ? 0 : -1;
}

}  // namespace text
