// Keeping a terminal safe from text that servers send: C0 and C1 control characters (other than
// tab and line feed) and DEL are shown escaped, so an answer cannot move the cursor, retitle the
// window or hide what was printed; so are the line and paragraph separators (U+2028, U+2029)
// and the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which
// could break a line or reorder what a reader sees. Everything else passes unchanged.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace text {

// ESC -> "\x1b", CR -> "\x0d", DEL -> "\x7f", U+009B -> "\u009b", U+202E -> "\u202e"; tab and
// line feed unchanged.
std::string EscapeControls(std::string_view s);

// A value shown inside one table cell or line: line feeds and tabs as "\n" and "\t", so a name
// cannot make a row or a column of its own (the output stream escapes the other controls).
std::string EscapeLineBreaks(std::string_view s);
// The characters EscapeLineBreaks escapes: a text holding none of them is left as it is.
inline constexpr std::string_view kLineBreaks = "\n\t";

// An output stream that writes through to another one with EscapeControls applied, also across
// writes that split a character. Flushing flushes the target.
class ControlFilterStream : public std::ostream {
 public:
  explicit ControlFilterStream(std::ostream& target);
  ~ControlFilterStream() override;

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(std::ostream& target) : target_(target) {}
    ~Buf() override;

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void Put(unsigned char c);
    std::ostream& target_;
    std::string pending_;  // the start of a sequence that may be one to escape
  };
  Buf buf_;
};

}  // namespace text
