// The updater's front-end for a terminal, for machines without a display.
// The engine, its 10 ms timer and its log run exactly as under the window.
#pragma once

#include <memory>
#include <string>

#include "engine/main_form.h"
#include "engine/update_env.h"
#include "engine/update_settings.h"
#include "engine/update_view.h"
#include "platform/frontend/terminal_status.h"

namespace vellumtide {

// True when there is no display for the window: none of DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM is set (or all are empty).
bool TerminalFrontEndWanted();

// The window on a terminal. Standard output shows the label, the bar and the
// button (see TStatusPrinter); each line of standard input (Enter) presses
// the button; the end of input, Ctrl-C (SIGINT), SIGTERM and SIGHUP act as
// the window's close box. Main thread only; one at a time.
class TTerminalWindow : public TUpdateView {
 public:
  // inFd and outFd stay owned by the caller; errFd takes messages. The run
  // takes settings; env must outlive the window.
  TTerminalWindow(int inFd, int outFd, int errFd,
                  const UpdateSettings& settings, UpdateEnv& env);
  ~TTerminalWindow() override;
  TTerminalWindow(const TTerminalWindow&) = delete;
  TTerminalWindow& operator=(const TTerminalWindow&) = delete;

  // Activates the window once, then ticks the engine every 10 ms (on an
  // absolute schedule) and forwards the keys and signals until the window
  // closes. Error boxes shown meanwhile go to errFd. Returns the exit code:
  // 0, or 1 when the terminal's events could not be watched.
  int Run();

  void SetLabel(const std::string& text) override;
  void SetProgress(int percent) override;
  void SetButtonCaption(const std::string& caption) override;
  // Logs "Exit" through the form; the run ends after the current event.
  void Close() override;

 private:
  bool ReadInput();

  const int inFd_;
  std::shared_ptr<TStatusPrinter> printer_;
  bool closed_ = false;
  // Last: it goes first, while the view it was given still stands.
  std::unique_ptr<TMainForm> form_;
};

// Runs a TTerminalWindow on standard input and output until it closes and
// returns the exit code. Leaves the default error box (standard error)
// installed when it returns.
int RunUpdateTerminal(const UpdateSettings& settings, UpdateEnv& env);

}  // namespace vellumtide
