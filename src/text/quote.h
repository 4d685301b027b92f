// Go-compatible quoting (%q) and rune helpers for messages users and scripts compare byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Quote returns s in double quotes with the escapes of Go's strconv.Quote: \" and \\, the short
// escapes \a \b \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8 bytes, and
// \uNNNN / \UNNNNNNNN for non-printable code points. Printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// ShellWord gives s as one word of a POSIX shell: as it is when it holds only characters no shell
// treats specially (letters, digits and _./:@%+=,-), else in single quotes ('it'\''s'), so that
// a line built from it runs what it says.
std::string ShellWord(std::string_view s);

// QuoteRune formats one byte as Go's %q of a byte value does: 'x', '\n', '\x00'.
std::string QuoteRune(unsigned char c);

// RuneCount counts UTF-8 code points; each invalid byte counts as one, as Go does.
size_t RuneCount(std::string_view s);

// DecodeRune reads one code point at s[i]; on invalid input returns -1 and width 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width);
// Whether s is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);

}  // namespace text
