#include "cmd/kit/status_line.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "text/controls.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace cmd {
namespace {

// Saves and restores the cursor (DECSC/DECRC), so the line can follow "waiting" on the same row
// and leave it as it was. Clearing to the end of the screen, not of the row, also removes what
// a narrower terminal wrapped of the line; nothing is ever printed below it (Print erases it
// first).
constexpr const char* kSave = "\0337";
constexpr const char* kBackAndClear = "\0338\033[J";

}  // namespace

StatusLine::StatusLine(std::ostream& term, std::function<size_t()> columns)
    : term_(term), columns_(std::move(columns)) {}

size_t StatusLine::TerminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void StatusLine::Show(const std::string& status) { status_ = text::EscapeControls(status); }

void StatusLine::Draw(std::chrono::steady_clock::duration elapsed) {
  if (status_.empty()) return;
  // The line sits after whatever is on the row and must not wrap, or redrawing it in place
  // would scroll the screen.
  const size_t columns = columns_();
  const size_t width = columns > 20 ? columns - 10 : 10;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const std::string line =
      text::CutUTF8(fmt::format(" {} {}", status_, text::FormatDuration(seconds)), width);
  term_ << (drawn_ ? kBackAndClear : kSave) << line << std::flush;
  drawn_ = true;
}

void StatusLine::Erase() {
  if (drawn_) term_ << kBackAndClear << std::flush;
  drawn_ = false;
}

void StatusLine::Print(std::ostream& out, const std::string& text) {
  Erase();
  out << text << std::flush;
}

}  // namespace cmd
