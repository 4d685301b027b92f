#include "text/tabwriter.h"

#include "base/error.h"
#include "text/quote.h"

namespace text {

TabWriter& TabWriter::Write(std::string_view s) {
  // A cell at a time: the text up to the next tab or line feed, with what an earlier write left
  // of it.
  while (!s.empty()) {
    size_t end = 0;
    while (end < s.size() && s[end] != '\t' && s[end] != '\n') ++end;
    if (end == s.size()) {
      cell_.append(s);
      break;
    }
    std::string text = cell_.empty() ? std::string(s.substr(0, end)) : cell_.append(s, 0, end);
    cell_.clear();
    const size_t width = RuneCount(text);
    lines_.back().push_back(Cell{std::move(text), width});
    if (s[end] == '\n') lines_.emplace_back();
    s.remove_prefix(end + 1);
  }
  return *this;
}

// Column blocks as text/tabwriter finds them: recursion over columns, a block being the run of
// consecutive lines that have a tab-terminated cell in the current column.
void TabWriter::Format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    WriteLines(line0, i);
    line0 = i;
    size_t width = static_cast<size_t>(minwidth_);
    for (; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) break;
      width = std::max(width, lines_[i][column].width + padding_);
    }
    widths_.push_back(width);
    Format(line0, i);
    widths_.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  WriteLines(line0, line1);
}

void TabWriter::WriteLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      result_ += line[j].text;
      if (j < widths_.size() && widths_[j] > line[j].width) {
        result_.append(widths_[j] - line[j].width, ' ');
      }
    }
    if (i + 1 < lines_.size()) result_ += '\n';
  }
}

void TabWriter::Flush() {
  // Text after the last newline is a final line, written without a newline.
  if (!cell_.empty()) {
    lines_.back().push_back(Cell{cell_, RuneCount(cell_)});
    cell_.clear();
  }
  Format(0, lines_.size());
  lines_.assign(1, Line{});
  widths_.clear();
  out_ << result_;
  result_.clear();
  out_.flush();
  if (!out_) throw orbelin::Error("write error: the output stream failed");
}

}  // namespace text
