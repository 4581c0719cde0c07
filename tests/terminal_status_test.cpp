// What the terminal front-end writes: plain lines for logs and pipes, and
// the block redrawn in place on a terminal.
#include "platform/frontend/terminal_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

// Returns to column one, goes up one row and erases from there to the end of the screen. That
// clears a two-row block whose cursor was left at the end of its second row.
constexpr char kRewind[] = "\r\x1b[1A\x1b[J";

// The callbacks made by Printer() hold this object's address, so a Screen must outlive its
// printers and stay where it is. Width is read through a callback, so a test sets it before the
// first write.
struct Screen {
  std::string out;
  std::string err;
  int width = 0;

  TStatusPrinter Printer(bool terminal) {
    return TStatusPrinter([this](const std::string& b) { out += b; },
                          [this](const std::string& b) { err += b; }, terminal,
                          [this] { return width; });
  }
};

struct PlainStep {
  std::function<void(TStatusPrinter&)> action;
  std::string written;  // what this step adds to the output
};

TEST(TerminalStatusTest, PlainLinesOnlyWhenTheWordsOrTheTenthChange) {
  using P = TStatusPrinter;
  // The steps share one printer, so each expectation depends on the state left by the steps before
  // it. Going from 10 to 19 stays in the same tenth and writes nothing, while 20 enters the next
  // and writes a line.
  const std::vector<PlainStep> steps = {
      {[](P& p) { p.Start(); }, "[ Cancel ]  press Enter\n"},
      // The stage's first steps: no label yet, then the label.
      {[](P& p) { p.SetProgress(0); }, ""},
      {[](P& p) { p.SetLabel("Connecting 127.0.0.1:8470..."); },
       "  0% Connecting 127.0.0.1:8470...\n"},
      {[](P& p) { p.SetProgress(10); }, " 10% Connecting 127.0.0.1:8470...\n"},
      {[](P& p) { p.SetLabel("Downloading files: 0 of 3 (0b of 9K)"); },
       " 10% Downloading files: 0 of 3 (0b of 9K)\n"},
      // Only the numbers moved, within the same tenth.
      {[](P& p) { p.SetLabel("Downloading files: 1 of 3 (3K of 9K)"); }, ""},
      {[](P& p) { p.SetProgress(19); }, ""},
      {[](P& p) { p.SetProgress(20); },
       " 20% Downloading files: 1 of 3 (3K of 9K)\n"},
      {[](P& p) { p.SetProgress(100); },
       "100% Downloading files: 1 of 3 (3K of 9K)\n"},
      {[](P& p) { p.SetButtonCaption("Update"); }, "[ Update ]  press Enter\n"},
      {[](P& p) { p.SetButtonCaption("Update"); }, ""},
      // A failure and Retry: the bar goes back without a line of its own.
      {[](P& p) { p.SetLabel("Update failed: download error"); },
       "100% Update failed: download error\n"},
      {[](P& p) { p.SetProgress(0); }, ""},
      {[](P& p) { p.SetLabel("Connecting 127.0.0.1:8470..."); },
       "  0% Connecting 127.0.0.1:8470...\n"},
      {[](P& p) { p.ShowMessage("Error: disk full"); }, ""},
      {[](P& p) { p.Finish(); }, ""},
  };
  Screen screen;
  TStatusPrinter printer = screen.Printer(false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Remembering the old size lets the check see just what this step appended, so text written by
    // a wrong step is reported under that step's index.
    const std::size_t before = screen.out.size();
    steps[i].action(printer);
    EXPECT_EQ(screen.out.substr(before), steps[i].written) << "step " << i;
  }
  EXPECT_EQ(screen.err, "Error: disk full\n");
}

TEST(TerminalStatusTest, TheTerminalBlockIsRedrawnInPlaceOnlyWhenItChanges) {
  Screen screen;
  TStatusPrinter printer = screen.Printer(true);
  printer.Start();
  // The bar has 30 cells and the percentage is padded to three places, so 50% below becomes 15 '#'
  // and 15 '.'.
  const std::string bar0 = "[" + std::string(30, '.') + "]   0%   ";
  EXPECT_EQ(screen.out, "\r\n" + bar0 + "[ Cancel ]  press Enter");

  screen.out.clear();
  printer.SetLabel("Processing list of files...");
  // Repeating the same label must add nothing: the three calls give exactly two redraws.
  printer.SetLabel("Processing list of files...");
  printer.SetProgress(50);
  EXPECT_EQ(screen.out,
            std::string(kRewind) + "Processing list of files...\r\n" + bar0 +
                "[ Cancel ]  press Enter" + kRewind +
                "Processing list of files...\r\n[" + std::string(15, '#') +
                std::string(15, '.') + "]  50%   [ Cancel ]  press Enter");

  // A message ends the block above it; the block comes back below.
  screen.out.clear();
  printer.ShowMessage("Error: disk full");
  EXPECT_EQ(screen.err, "Error: disk full\n");
  EXPECT_EQ(screen.out.substr(0, 2), "\r\n");
  // A rewind here would move up and erase rows that now belong to the message, so the block has to
  // be written afresh.
  EXPECT_EQ(screen.out.find(kRewind), std::string::npos);
  EXPECT_NE(screen.out.find("Processing list of files..."), std::string::npos);

  screen.out.clear();
  printer.Finish();
  EXPECT_EQ(screen.out, "\r\n");
  printer.SetLabel("after the end");
  EXPECT_EQ(screen.out, "\r\n");
}

TEST(TerminalStatusTest, LinesAreCutToTheTerminalsWidth) {
  Screen screen;
  // With 20 columns the label row keeps 19 characters. A row that wrapped would take two screen
  // rows, and moving up one row would no longer reach the top of the block.
  screen.width = 20;
  TStatusPrinter printer = screen.Printer(true);
  // A label set before Start() is kept but not written, so the output holds one block and no
  // rewind.
  printer.SetLabel("Download complete! Press \"Update\" to update game files.");
  printer.Start();
  EXPECT_EQ(screen.out, "Download complete! \r\n[..................");
}

}  // namespace
}  // namespace vellumtide
