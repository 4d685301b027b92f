/*
 * Converts numbers, booleans and durations from text and back, following the syntax and error
 * texts of Go's strconv and time packages. The parsers must consume their whole input and throw
 * orbelin::Error otherwise, quoting the text as it was given, sign and prefix included. Integer
 * and duration magnitudes are gathered in unsigned 64-bit values with the sign kept aside, so that
 * the most negative value, whose magnitude has no positive int64 counterpart, can still be read
 * and written.
 */
#include "text/strconv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "text/quote.h"

namespace text {
namespace {

orbelin::Error NumError(const char* fn, std::string_view s, const char* what) {
  return orbelin::Error(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": " + what);
}

// Go's rule for '_' in numbers with a base prefix: only between digits, or after the prefix.
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore is accepted only after '0' and
  // must be followed by a digit, so "0x_1" and "1_000" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// bits must be from 1 to 64. The base comes from the prefix: "0x1F" is 31, "010" is 8 and "10" is
// 10.
int64_t ParseInt(std::string_view s0, int bits) {
  std::string_view s = s0;
  if (s.empty()) throw NumError("ParseInt", s0, "invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '0') {
    // Needs a digit after the prefix. A bare "0x" falls to the octal branch, where 'x' is then
    // refused as a digit.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
      if (s.empty()) return 0;
    }
  }
  if (s.empty()) throw NumError("ParseInt", s0, "invalid syntax");
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters up to z get a value, 'a' being 10, and the comparison with base below refuses
      // those that are too large.
      d = (c | 0x20) - 'a' + 10;
    } else {
      throw NumError("ParseInt", s0, "invalid syntax");
    }
    if (d >= base) throw NumError("ParseInt", s0, "invalid syntax");
    // Tests whether n * base + d would pass UINT64_MAX without computing it. The loop goes on
    // after an overflow, so a bad character further on is still reported as invalid syntax and not
    // as out of range.
    if (n > (UINT64_MAX - d) / base) overflow = true;
    if (!overflow) n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) throw NumError("ParseInt", s0, "invalid syntax");
  // The negative side reaches one further: with 8 bits the cutoff is 128, so -128 is accepted and
  // 128 is out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) {
    throw NumError("ParseInt", s0, "value out of range");
  }
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Whole spellings are compared, so "True" is accepted and "tRUE" throws.
bool ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  throw NumError("ParseBool", s, "invalid syntax");
}

double ParseFloat(std::string_view s) {
  // strtod skips leading space and takes "0x1" without an exponent; Go does neither.
  const bool bad_start = s.empty() || std::isspace(static_cast<unsigned char>(s[0]));
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (bad_start || (hex && body.find_first_of("pP") == std::string_view::npos)) {
    throw NumError("ParseFloat", s, "invalid syntax");
  }
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so trailing text, or a string with no
  // number at all, leaves end short of the end of the copy.
  if (end != copy.c_str() + copy.size()) throw NumError("ParseFloat", s, "invalid syntax");
  // ERANGE is also set when a value is too small; only an infinite result is refused, and a tiny
  // one is returned as strtod gives it.
  if (errno == ERANGE && std::isinf(v)) throw NumError("ParseFloat", s, "value out of range");
  return v;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 1234.5 gives "1.2345e+03", which is split into digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = neg ? "-" : "";
  // Go switches to the exponent form outside 1e-4 <= |v| < 1e6 for the shortest 'g' format.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // The exponent has at least two digits: 1500000 is written 1.5e+06.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    // 0.00012 has digits "12" and exponent -4, so dp is -3 and three zeros go in front: 0.00012.
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits + std::string(dp - digits.size(), '0');
  } else {
    // The point falls inside the digits: "12345" with dp 4 gives 1234.5.
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

namespace {

// The fraction of v / 10^prec as ".ddd" without trailing zeros ("" when it is zero); v becomes
// the integer part.
std::string FmtFrac(uint64_t& v, int prec) {
  // Digits come off from the right, and those before the first nonzero one are dropped. For v =
  // 1500000 and prec 6 only the 5 is kept, giving ".5" and leaving v at 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (!print) return "";
  std::reverse(digits.begin(), digits.end());
  return "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, which cannot be negated as
  // a signed value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string sign = neg ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps an integer part.
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    const bool micro = u < 1000000ULL;
    const std::string frac = FmtFrac(u, micro ? 3 : 6);
    return sign + std::to_string(u) + frac + (micro ? "\xC2\xB5s" : "ms");
  }
  // Takes the nanoseconds off and leaves whole seconds in u, so it must run before u % 60.
  // 3723500000000 becomes ".5" and 3723, which prints as 1h2m3.5s.
  const std::string frac = FmtFrac(u, 9);
  const std::string secs = std::to_string(u % 60) + frac + "s";
  u /= 60;
  if (u == 0) return sign + secs;
  const std::string mins = std::to_string(u % 60) + "m";
  u /= 60;
  if (u == 0) return sign + mins + secs;
  return sign + std::to_string(u) + "h" + mins + secs;
}

Duration ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return orbelin::Error("time: invalid duration " + Quote(orig)); };
  static const std::map<std::string, uint64_t, std::less<>> units = {
      {"ns", 1ULL},
      {"us", 1000ULL},
      {"\xC2\xB5s", 1000ULL},
      {"\xCE\xBCs", 1000ULL},
      {"ms", 1000000ULL},
      {"s", 1000000000ULL},
      {"m", 60 * 1000000000ULL},
      {"h", 3600 * 1000000000ULL},
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) throw invalid();
  uint64_t total = 0;
  const uint64_t limit = uint64_t{1} << 63;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) throw invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > (limit - 1) / 10) throw invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) throw invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Further fraction digits are consumed but no longer counted, as f has no room for them;
        // the value is cut, not refused.
        if (overflow) continue;
        if (f > (UINT64_MAX >> 1) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) throw invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) throw orbelin::Error("time: missing unit in duration " + Quote(orig));
    // The unit runs up to the next digit or point, so "ms" is looked up whole and never taken for
    // "m".
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const auto unit = units.find(u);
    if (unit == units.end()) {
      throw orbelin::Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > limit / unit->second) throw invalid();
    v *= unit->second;
    if (f > 0) {
      // For "1.5h", v is already 3600000000000; f is 5 and scale 10, so 1800000000000 is added,
      // making 5400000000000.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit->second) / scale));
      if (v > limit) throw invalid();
    }
    total += v;
    if (total > limit) throw invalid();
  }
  // A total of exactly 2^63 fits only as a negative duration, so the stricter bound below applies
  // to positive ones alone.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > limit - 1) throw invalid();
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace text
