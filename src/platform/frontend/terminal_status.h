// How the terminal front-end shows the window's label, bar and button.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace vellumtide {

// Turns what the engine shows into text for one output. On a terminal it
// keeps a two-line block up to date in place (the label; the bar, the
// percentage and the button), cut to the terminal's width so that it never
// wraps. Anywhere else (a pipe, a file) it writes plain lines, and only
// when something worth a line changed, so that logs are not flooded:
//   " 40% Downloading files: 3 of 11 (1.20 MB of 3.60 MB)"
//   "[ Update ]  press Enter"
// A status line is written when the label's words before its first number
// change or the bar moves up into another tenth; the button's line whenever
// its caption changes. Every method may be called from any thread.
class TStatusPrinter {
 public:
  using TWriter = std::function<void(const std::string& bytes)>;
  using TWidth = std::function<int()>;

  // out receives the status, err the messages; width gives the terminal's
  // columns (0 or less: 80). terminal chooses the in-place block.
  TStatusPrinter(TWriter out, TWriter err, bool terminal, TWidth width);

  // Shows the initial state: an empty label, the bar at 0, "Cancel".
  void Start();
  void SetLabel(const std::string& text);
  void SetProgress(int percent);
  void SetButtonCaption(const std::string& caption);
  // Writes a message line to err without tearing the block: the block is
  // ended above the message and drawn again below it.
  void ShowMessage(const std::string& text);
  // Leaves the block: the terminal's cursor goes to the next line.
  void Finish();

 private:
  void Update();
  std::string Block() const;
  void WritePlain();

  TWriter out_;
  TWriter err_;
  const bool terminal_;
  TWidth width_;

  std::mutex mutex_;
  bool started_ = false;
  std::string label_;
  int progress_ = 0;
  std::string caption_ = "Cancel";
  // Terminal: the block on screen ("" when none).
  std::string drawn_;
  // Plain: what the last lines showed.
  std::string printedShape_;
  int printedTenth_ = -1;
  std::string printedCaption_;
};

}  // namespace vellumtide
