// The updater's window over USER32 and the common controls, and the error
// box. Windows builds only.
#pragma once

#include <string>

#include "engine/update_env.h"
#include "engine/update_settings.h"

namespace vellumtide {

// Creates "Updating Vellumtide" (a fixed dialog frame, client area 600 x 71,
// centred on the work area) with its status line, bar and button, owning the
// TMainForm of a run with these settings: its first showing runs Activate
// (once per window; later activations change nothing), the 10 ms timer
// (started right after, never stopped) runs Tick, closing Closing, the
// button (also Enter and Esc) PressButton. The task bar shows the application's
// title, "Vellumtide Updater", on the button of an unseen window that owns the
// form. Runs the message loop until the window is closed and returns the loop's
// exit code.
int RunUpdateWindow(const UpdateSettings& settings, UpdateEnv& env);

// The error box for ShowMessageBox: MessageBoxA without an owner window, so
// the call returns when the box is closed while the thread's other windows
// go on receiving their messages (the timer keeps firing).
int Win32MessageBox(const std::string& text, const std::string& caption,
                    unsigned style);

}  // namespace vellumtide
