// TabWriter: elastic tab stops computed as Go's text/tabwriter does with minwidth 0, tabwidth 2,
// padding 2, padchar ' ' and no flags, so tables line up exactly as users' scripts expect.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Buffers everything written until Flush(). Cells end at '\t'; lines end at '\n'. Within a block
// of consecutive lines that all have a cell in a column, that column is as wide as its widest
// cell (in UTF-8 characters) plus the padding. The last cell of a line is written as it is.
// Not thread-safe; owns nothing but its buffer.
class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, int minwidth = 0, int padding = 2)
      : out_(out), minwidth_(minwidth), padding_(padding) {}

  TabWriter& Write(std::string_view s);
  TabWriter& operator<<(std::string_view s) { return Write(s); }

  // Formats and writes the buffered text; throws orbelin::Error when the stream fails.
  void Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);

  std::ostream& out_;
  int minwidth_;
  int padding_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;
  std::vector<size_t> widths_;
  std::string result_;
};

}  // namespace text
