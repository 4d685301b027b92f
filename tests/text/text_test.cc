#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "support/cli.h"
#include "text/controls.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/tabwriter.h"
#include "text/timefmt.h"

namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"orbelin service list", R"("orbelin service list")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable UTF-8 kept
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                           // invalid bytes
      {"\xC2\x85", R"("\u0085")"},                                   // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},                               // line separator
      {"\xC0\xAF", R"("\xc0\xaf")"},                                 // overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::Quote(in), want) << in;
  EXPECT_EQ(text::QuoteRune('x'), "'x'");
  EXPECT_EQ(text::QuoteRune('\n'), R"('\n')");
  // The delimiter is now the single quote, so that is the quote needing a backslash.
  EXPECT_EQ(text::QuoteRune('\''), R"('\'')");
}

// A line built from a shell word runs what it says, whatever the word holds.
TEST(Quote, ShellWordsRunWhatTheySay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vol-1", "vol-1"},
      {"a/b:c@d=e,f+g%h.i_j", "a/b:c@d=e,f+g%h.i_j"},
      {"", "''"},
      {"x; rm -rf ~", "'x; rm -rf ~'"},
      {"it's", "'it'\\''s'"},
      {"$(id)`id`", "'$(id)`id`'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::ShellWord(in), want) << in;
}

// What a document would take once parsed is bounded before parsing: "{}" is 2 bytes of text and
// tens once parsed, so a count of objects, arrays and values is refused past its bound.
TEST(JSON, DocumentsAreBoundedByWhatTheyHold) {
  std::string many = "[";
  for (int i = 0; i < 250001; ++i) many += "{},";
  many += "{}]";
  EXPECT_EQ(support::ErrorOf([&] { text::ParseJSON(many); }),
            "the document holds more than 250000 objects and arrays; stopped reading it");
  std::string values = "[";
  for (int i = 0; i < 4000001; ++i) values += "1,";
  values += "1]";
  EXPECT_EQ(support::ErrorOf([&] { text::ParseJSON(values); }),
            "the document holds more than 4000000 values; stopped reading it");
  EXPECT_EQ(text::ParseJSON("[{},{\"a\":[1,2]}]").size(), 2u);
}

// input through a TabWriter, written whole, or a piece of `piece` bytes at a time (a cell may
// be split between writes).
std::string Tab(const std::string& input, size_t piece = std::string::npos) {
  std::ostringstream out;
  text::TabWriter w(out);
  for (size_t i = 0; i < input.size(); i += piece) w << std::string_view(input).substr(i, piece);
  w.Flush();
  return out.str();
}

TEST(TabWriter, AlignsColumnsLikeGoTabwriter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // header and rows: every tab-ended cell padded to the widest plus 2
      {"ID\tNAME\tSTATE\ni-1\tweb\tRUNNING\ni-22\tdatabase\tSTOPPED\n",
       "ID    NAME      STATE\n"
       "i-1   web       RUNNING\n"
       "i-22  database  STOPPED\n"},
      // empty cells still take the padding; the last cell is written as it is
      {"A\tB\tC\n\t\t\nx\t\tlast cell  \n", "A  B  C\n      \nx     last cell  \n"},
      // widths count characters, not bytes
      {"N\tX\n\xC3\xA9t\xC3\xA9\t1\nab\t2\n", "N    X\n\xC3\xA9t\xC3\xA9  1\nab   2\n"},
      // a line without the column ends the block: columns are aligned per block
      {"aaaa\tb\nc\td\nno tabs here\nx\ty\n", "aaaa  b\nc     d\nno tabs here\nx  y\n"},
      // a shorter line ends the block of the inner column only
      {"a\tbbbbbb\tc\nd\te\nf\tg\th\n", "a  bbbbbb  c\nd  e\nf  g  h\n"},
      // text after the last newline is flushed without a newline
      {"a\tb\nlonger\tc", "a       b\nlonger  c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Tab(in), want) << in;
    EXPECT_EQ(Tab(in, 1), want) << in << " written a byte at a time";
    EXPECT_EQ(Tab(in, 3), want) << in << " written three bytes at a time";
  }
}

TEST(TabWriter, FlushErrorIsReported) {
  std::ostringstream out;
  // The stream is broken before any write, so the test shows that Flush turns the stream's silent
  // error flag into an exception.
  out.setstate(std::ios::badbit);
  text::TabWriter w(out);
  w << "A\tB\n";
  EXPECT_THROW(w.Flush(), orbelin::Error);
}

TEST(Durations, FormatAsGo) {
  // From one second up, smaller units are written even when zero, as in 10m0s, and hours never
  // roll into days. Below a second a single smaller unit is used. A negative value has one sign in
  // front.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {45s, "45s"},
      {10min, "10m0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1us, "1\xC2\xB5s"},
      {5ns, "5ns"},
      {-90s, "-1m30s"},
      {26h + 3s, "26h0m3s"},
      {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(text::FormatDuration(d), want);
}

TEST(Durations, ParseAsGo) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> ok = {
      {"0", 0s},           {"10m", 10min},
      {"1h30m", 90min},    {"1.5s", 1500ms},
      {"-2s", -2s},        {"+5m", 5min},
      {".5s", 500ms},      {"300ms", 300ms},
      {"1\xC2\xB5s", 1us}, {"2h45m10.5s", 2h + 45min + 10500ms},
  };
  for (const auto& [in, want] : ok) EXPECT_EQ(text::ParseDuration(in), want) << in;
  // Zero may stand without a unit, but 10 may not. The last row is well formed yet too large:
  // 9999999999 hours is about 3.6e22 nanoseconds, past the 9.2e18 of a signed 64-bit count.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"10x", R"(time: unknown unit "x" in duration "10x")"},
      {"1.s.", R"(time: invalid duration "1.s.")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
  };
  for (const auto& [in, want] : bad) {
    try {
      text::ParseDuration(in);
      // Reached only if the parser accepted the bad input.
      ADD_FAILURE() << in;
    } catch (const orbelin::Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

TEST(Numbers, ParseIntBoolFloatAsGo) {
  // The prefix chooses the base, and a bare leading zero means octal: 017 is 8 + 7 = 15. The
  // second argument is the width in bits that the result must fit.
  EXPECT_EQ(text::ParseInt("42", 32), 42);
  EXPECT_EQ(text::ParseInt("-0x1f", 64), -31);
  EXPECT_EQ(text::ParseInt("0b101", 32), 5);
  EXPECT_EQ(text::ParseInt("0o17", 32), 15);
  EXPECT_EQ(text::ParseInt("017", 32), 15);
  EXPECT_EQ(text::ParseInt("1_000", 32), 1000);
  EXPECT_EQ(text::ParseInt("-2147483648", 32), -2147483648LL);
  EXPECT_TRUE(text::ParseBool("T"));
  EXPECT_FALSE(text::ParseBool("0"));
  EXPECT_DOUBLE_EQ(text::ParseFloat("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(text::ParseFloat("1e3"), 1000);

  // Lambdas delay each call until the loop's try block. 08 is a syntax error because 8 is no octal
  // digit, and an underscore may only stand singly between digits. 2147483648 is one past the
  // 32-bit maximum, so it is out of range, not malformed.
  const std::vector<std::pair<std::function<void()>, std::string>> bad = {
      {[] { text::ParseInt("abc", 32); }, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {[] { text::ParseInt("", 32); }, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {[] { text::ParseInt("2147483648", 32); },
       R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {[] { text::ParseInt("99999999999999999999", 64); },
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {[] { text::ParseInt("08", 32); }, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {[] { text::ParseInt("1__0", 32); }, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {[] { text::ParseInt(" 1", 32); }, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {[] { text::ParseBool("maybe"); }, R"(strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {[] { text::ParseFloat("1.5x"); }, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {[] { text::ParseFloat(" 1"); }, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {[] { text::ParseFloat("1e999"); },
       R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
  };
  for (const auto& [fn, want] : bad) {
    try {
      fn();
      ADD_FAILURE() << want;
    } catch (const orbelin::Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

TEST(Numbers, FormatFloatShortestAsGo) {
  // The digits are the fewest that read back as the same double. Exponent form starts at 1e6 and
  // below 0.0001, hence 100000 and 0.0001 stay plain while 0.00001 becomes 1e-05.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {0.5, "0.5"},
      {2, "2"},
      {1.25, "1.25"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-3.5, "-3.5"},
      {0.1, "0.1"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(text::FormatFloat(v), want) << v;
}

TEST(Instants, RFC3339InUTC) {
  const text::Time t =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 4h + 29min + 58s + 750ms;
  // The 750 ms are cut off, not rounded up to 59.
  EXPECT_EQ(text::FormatRFC3339(t), "2026-12-15T04:29:58Z");
}

// Found by fuzzing: a year far from 1970 overflowed the conversion to a time point.
TEST(Instants, ParseHoldsOnlyWhatATimePointCan) {
  const auto at = [](const char* s) {
    auto t = text::ParseRFC3339(s);
    return t ? text::FormatRFC3339(*t) : std::string("none");
  };
  // The offset is subtracted to reach UTC, so 04:29 at +01:00 becomes 03:29.
  EXPECT_EQ(at("2026-12-15T04:29:58.75+01:00"), "2026-12-15T03:29:58Z");
  EXPECT_EQ(at("1700-01-01T00:00:00Z"), "1700-01-01T00:00:00Z");
  EXPECT_EQ(at("2200-01-01T00:00:00Z"), "2200-01-01T00:00:00Z");
  // The 2262 row lies just past the reach of signed 64-bit nanoseconds from 1970, which end on 11
  // April 2262 at 23:47:16 UTC.
  for (const char* far : {"1013-12-15T10:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                          "2262-04-12T00:00:00Z"}) {
    EXPECT_EQ(at(far), "none") << far;
  }
}

// A bound gives the same answer up to it, and "more" past it, whatever the shortcut taken.
TEST(EditDistance, BoundedAnswersAgreeWithTheWholeTable) {
  struct Case {
    std::string a, b;
    size_t distance;
  };
  // List and list are 0 apart because case is ignored. Swapped neighbours, as in instnace, cost
  // two edits, not one.
  const std::vector<Case> cases = {{"kitten", "sitting", 3}, {"List", "list", 0},
                                   {"", "abc", 3},           {"instnace", "instance", 2},
                                   {"a", "abcdefgh", 7},     {"volume", "xxxxxx", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(text::EditDistance(c.a, c.b), c.distance);
    for (size_t most : {0, 1, 2, 3, 10}) {
      // For kitten and sitting, distance 3, a bound of 1 gives 2, meaning more than 1; bounds of 3
      // and 10 both give 3.
      EXPECT_EQ(text::EditDistance(c.a, c.b, most), std::min(c.distance, most + 1));
    }
  }
}

TEST(EscapeControls, ControlsSeparatorsAndBidiWhateverTheWritesSplit) {
  // Tab and line feed pass through. The dash E2 80 94 and the letter D8 A8 must stay although they
  // share lead bytes with the escaped E2 80 AE and D8 9C, so the whole character decides.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain caf\xC3\xA9 \xE2\x9C\x93 \xE2\x80\x94 \xD8\xA8",
       "plain caf\xC3\xA9 \xE2\x9C\x93 \xE2\x80\x94 \xD8\xA8"},
      {"a\tb\nc", "a\tb\nc"},
      {"\x1b[2J\r\x7f", "\\x1b[2J\\x0d\\x7f"},
      {"\xC2\x9B\xC2\xA0", "\\u009b\xC2\xA0"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029"},
      {"\xE2\x80\xAEgpj.exe\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C",
       "\\u202egpj.exe\\u2066\\u200f\\u061c"},
      {"\xE2\xE2\x80\xAE", "\xE2\\u202e"},  // a lead byte that goes nowhere stays
      {"end\xE2\x80", "end\xE2\x80"},       // held bytes come out at the end
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::EscapeControls(in), want);
    // Byte by byte through the stream, as a writer that splits characters would.
    std::ostringstream out;
    {
      // The inner scope destroys the filter before out is read, which releases an unfinished
      // character such as the final E2 80.
      text::ControlFilterStream filter(out);
      for (char c : in) filter << c;
    }
    EXPECT_EQ(out.str(), want);
  }
  // Unlike EscapeControls, this escapes tab and line feed and leaves the carriage return.
  EXPECT_EQ(text::EscapeLineBreaks("a\nb\tc\r"), "a\\nb\\tc\r");
}

}  // namespace
