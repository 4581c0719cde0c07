// The updater's window over USER32 and the common controls, and the error
// box. Windows builds only.
#pragma once

#include <string>

namespace vellumtide {

// Creates "Updating Vellumtide" (a fixed dialog frame, client area 600 x 71,
// centred on the work area) with its status line, bar and button, owning the
// TMainForm: its first showing runs FormActivate (once per window; later
// activations change nothing), the 10 ms timer (started right after, never
// stopped) runs TimerTimer, closing FormClose, the button (also Enter and
// Esc) btnClick. The task bar shows the application's title, "Vellumtide
// Updater", on the button of an unseen window that owns the form. Runs the
// message loop until the window is closed and returns the loop's exit code.
int RunUpdateWindow();

// The error box for ShowMessageBox: MessageBoxA without an owner window, so
// the call returns when the box is closed while the thread's other windows
// go on receiving their messages (the timer keeps firing).
int Win32MessageBox(const std::string& text, const std::string& caption,
                    unsigned style);

}  // namespace vellumtide
