// Keeping a terminal safe from text that servers send: C0 and C1 control characters (other than
// tab and line feed) and DEL are shown escaped, so an answer cannot move the cursor, retitle the
// window or hide what was printed. Everything else passes unchanged, byte for byte.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace text {

// ESC -> "\x1b", CR -> "\x0d", DEL -> "\x7f", U+009B -> "\u009b"; tab and line feed unchanged.
std::string EscapeControls(std::string_view s);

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
    bool pending_c2_ = false;  // a 0xC2 lead byte whose follower decides if it is C1
  };
  Buf buf_;
};

}  // namespace text
