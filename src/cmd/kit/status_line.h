// A live status line on a terminal: drawn after whatever is on the row ("waiting"), redrawn in
// place, erased before anything else is printed and at the end, so that the screen then holds
// exactly what it would hold without a terminal.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace cmd {

// Not thread-safe: its owner serialises the calls.
class StatusLine {
 public:
  // term: where the line is drawn (standard error); columns: the terminal's width now, asked at
  // every draw, as the terminal may be resized meanwhile.
  StatusLine(std::ostream& term, std::function<size_t()> columns);

  // What the line shows before the elapsed time, e.g. "op-1 OPERATION_STATE_RUNNING 33%"; its
  // control characters are escaped.
  void Show(const std::string& status);
  // Draws " <status> <elapsed>" cut to the width (never mid-character); nothing before Show.
  void Draw(std::chrono::steady_clock::duration elapsed);
  // Removes the line, when drawn.
  void Erase();
  // Writes text to out in the line's place: the line is erased first and drawn again at the
  // next Draw, below the text.
  void Print(std::ostream& out, const std::string& text);

  // The terminal's width (of standard error), 80 when it cannot be read.
  static size_t TerminalColumns();

 private:
  std::ostream& term_;
  std::function<size_t()> columns_;
  std::string status_;
  bool drawn_ = false;
};

}  // namespace cmd
