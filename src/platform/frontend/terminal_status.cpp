/*
 * Renders a label, a progress value and a button caption either as a two-line block redrawn in
 * place or as sparse plain lines. The public methods take the mutex, change the stored state and,
 * except for Finish, end in Update, so the private helpers rely on the lock being held. The
 * writers run under that lock too and must not call back into the printer. Before Start, only
 * messages are written.
 */
#include "platform/frontend/terminal_status.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace vellumtide {

namespace {

constexpr int kBarWidth = 30;
constexpr int kDefaultColumns = 80;
// Back to the block's first line and clear everything below.
constexpr char kRewind[] = "\r\x1b[1A\x1b[J";

// The words of a label before its first number: counts and sizes change on
// every tick of a download, the words only when the stage does.
std::string Shape(const std::string& label) {
  // Without a digit the whole label is kept; "Files: 3 of 11" gives "Files: ".
  const auto digit = std::find_if(label.begin(), label.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  return std::string(label.begin(), digit);
}

std::string ButtonText(const std::string& caption) {
  return "[ " + caption + " ]  press Enter";
}

std::string Percent(int percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", percent);
  return text;
}

std::string Cut(const std::string& line, int columns) {
  // One column stays free: a line that fills the last column wraps on some
  // terminals, and the block would no longer be two lines high.
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
  return line.size() <= room ? line : line.substr(0, room);
}

}  // namespace

TStatusPrinter::TStatusPrinter(TWriter out, TWriter err, bool terminal,
                               TWidth width)
    : out_(std::move(out)),
      err_(std::move(err)),
      terminal_(terminal),
      width_(std::move(width)) {}

void TStatusPrinter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  Update();
}

void TStatusPrinter::SetLabel(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = text;
  Update();
}

void TStatusPrinter::SetProgress(int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = std::clamp(percent, 0, 100);
  Update();
}

void TStatusPrinter::SetButtonCaption(const std::string& caption) {
  std::lock_guard<std::mutex> lock(mutex_);
  caption_ = caption;
  Update();
}

void TStatusPrinter::ShowMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_ && !drawn_.empty()) {
    out_("\r\n");
    // With drawn_ emptied, the redraw omits the rewind, which would otherwise erase the message.
    drawn_.clear();
  }
  err_(text + "\n");
  Update();
}

void TStatusPrinter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_ && !drawn_.empty()) out_("\r\n");
  drawn_.clear();
  // Later setters still store their values, but draw nothing until Start is called again.
  started_ = false;
}

void TStatusPrinter::Update() {
  if (!started_) return;
  if (!terminal_) {
    WritePlain();
    return;
  }
  const std::string block = Block();
  if (block == drawn_) return;
  // The cursor rests at the end of the block's second line, so going up one line reaches its
  // start.
  out_((drawn_.empty() ? std::string() : std::string(kRewind)) + block);
  drawn_ = block;
}

std::string TStatusPrinter::Block() const {
  const int reported = width_ ? width_() : 0;
  const int columns = reported > 0 ? reported : kDefaultColumns;
  // Integer division rounds down: 40 percent fills 12 of 30 cells and 99 fills 29, so only 100
  // fills the bar.
  const int filled = progress_ * kBarWidth / 100;
  const std::string bar = "[" + std::string(filled, '#') +
                          std::string(kBarWidth - filled, '.') + "] " +
                          Percent(progress_) + "   " + ButtonText(caption_);
  return Cut(label_, columns) + "\r\n" + Cut(bar, columns);
}

void TStatusPrinter::WritePlain() {
  const int tenth = progress_ / 10;
  if (!label_.empty()) {
    const std::string shape = Shape(label_);
    // A lower tenth prints nothing by itself; a changed shape prints and stores it, so later rises
    // count from there.
    if (shape != printedShape_ || tenth > printedTenth_) {
      out_(Percent(progress_) + " " + label_ + "\n");
      printedShape_ = shape;
      printedTenth_ = tenth;
    }
  }
  if (caption_ != printedCaption_) {
    out_(ButtonText(caption_) + "\n");
    printedCaption_ = caption_;
  }
}

}  // namespace vellumtide
