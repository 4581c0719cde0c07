// The updater's window over Qt 6 Widgets, and the error box.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "engine/main_form.h"
#include "engine/update_env.h"
#include "engine/update_settings.h"
#include "engine/update_view.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vellumtide {

// "Updating Vellumtide": a fixed 600 x 71 window with the status line, the
// bar and the one button. It owns the TMainForm and forwards to it: its first
// showing to Activate (once per window: later activations change nothing),
// the 10 ms timer (started right after, never stopped) to Tick, closing to
// Closing, the button (also Enter and Esc) to PressButton. Main thread only;
// needs a QApplication.
class TUpdateWindow : public QWidget, public TUpdateView {
 public:
  // A window for a run with these settings; env must outlive it.
  TUpdateWindow(const UpdateSettings& settings, UpdateEnv& env);
  ~TUpdateWindow() override;

  void SetLabel(const std::string& text) override;
  void SetProgress(int percent) override;
  void SetButtonCaption(const std::string& caption) override;
  void Close() override;

  QLabel* lab() const { return lab_; }
  QProgressBar* progress() const { return progress_; }
  QPushButton* btn() const { return btn_; }
  QTimer* timer() const { return timer_; }
  TMainForm& form() const { return *form_; }

 protected:
  // Centres the window on its screen each time it is shown; the first time
  // also activates the form and starts the timer.
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QLabel* lab_;
  QProgressBar* progress_;
  QPushButton* btn_;
  QTimer* timer_;
  bool activated_ = false;
  // Last: it goes first, while the view it was given still stands.
  std::unique_ptr<TMainForm> form_;
};

// Makes the application unless one exists (high-DPI scaling off, so that the
// window keeps its pixel sizes), titles it "Vellumtide Updater", shows the
// window centred on the screen and runs the message loop until the window
// closes. Returns the loop's exit code. When Qt cannot reach the display,
// here and for QtMessageBox, logs "The updater's window cannot be created"
// and ends the process with 1.
int RunUpdateWindow(int& argc, char** argv, const UpdateSettings& settings,
                    UpdateEnv& env);

// Tahoma at the given pixel height, or the platform's sans font without it.
QFont TahomaFont(int pixelSize);

// True when Qt can show a window here: DISPLAY or WAYLAND_DISPLAY is set, or
// QT_QPA_PLATFORM asks for the offscreen platform.
bool DisplayAvailable();

// The error box for ShowMessageBox: a QMessageBox with the caption, the text,
// the icon the style asks for and one OK button. Owner-less: the call
// returns when the box is closed, and other windows stay usable meanwhile
// (their timers keep running). Makes a QApplication for the box when none
// exists; without a display writes "caption: text" to standard error.
// Returns kIdOk.
int QtMessageBox(const std::string& text, const std::string& caption,
                 unsigned style);

}  // namespace vellumtide
