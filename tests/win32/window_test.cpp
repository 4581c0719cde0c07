// The USER32 window under Wine and Xvfb: the form is activated once, as it
// first appears and before its first tick, whatever the focus does later;
// and the task bar carries the application's title.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "lib/log.h"
#include "platform/frontend/window_win32.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

// What the window's own message loop runs, every 20 ms, until it returns
// true; then the window is closed.
std::function<bool()> gStep;

void CALLBACK RunStep(HWND, UINT, UINT_PTR timer, DWORD) {
  if (gStep && gStep()) {
    KillTimer(nullptr, timer);
    gStep = nullptr;
  }
}

HWND UpdaterForm() { return FindWindowA("TVellumtideUpdateForm", nullptr); }

std::string TextOf(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// The run has failed once the form's button offers Retry.
bool RunFailed(HWND form) {
  return TextOf(FindWindowExA(form, nullptr, "Button", nullptr)) == "Retry";
}

class WindowWin32Test : public ::testing::Test {
 protected:
  WindowWin32Test() {
    settings_.UpdateHost = "127.0.0.1:1";  // nobody listens: the run fails
    settings_.targetVersion = 5;
  }

  std::vector<std::string> Log() const {
    return LogTexts(game_ / "updating.log");
  }

  TempDir game_;
  TempDir temp_;
  ScopedEnv tempEnv_{"TEMP", temp_.str()};
  WorkingDirScope cwd_{game_.path()};
  ProgramModules modules_;
  UpdateSettings settings_ = BuiltUpdateSettings();
};

TEST_F(WindowWin32Test, FocusSwitchesAfterTheFirstShowKeepTheRunsLog) {
  HWND other = nullptr;
  int phase = 0;
  std::string ownerTitle;
  bool ownerVisible = false;
  bool ownerIsTopLevel = false;
  gStep = [&] {
    const HWND form = UpdaterForm();
    if (form == nullptr || !RunFailed(form)) return false;
    switch (phase++) {
      case 0: {
        ForceLogMessage("before the switches");
        const HWND owner = GetWindow(form, GW_OWNER);
        ownerTitle = TextOf(owner);
        ownerVisible = IsWindowVisible(owner) != 0;
        ownerIsTopLevel = owner != nullptr &&
                          GetWindow(owner, GW_OWNER) == nullptr &&
                          GetParent(owner) == nullptr;
        other = CreateWindowExA(0, "STATIC", "another window",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                100, nullptr, nullptr, nullptr, nullptr);
        SetForegroundWindow(other);
        SetActiveWindow(other);
        return false;
      }
      case 1:
        SetForegroundWindow(form);
        SetActiveWindow(form);
        return false;
      case 2:
        // What a switch from another program delivers.
        SendMessageA(form, WM_ACTIVATEAPP, TRUE, 0);
        SendMessageA(form, WM_ACTIVATE, WA_CLICKACTIVE, 0);
        SetActiveWindow(other);
        return false;
      default:
        SetActiveWindow(form);
        DestroyWindow(other);
        PostMessageA(form, WM_CLOSE, 0, 0);
        return true;
    }
  };
  ASSERT_NE(SetTimer(nullptr, 0, 20, RunStep), 0u);
  SystemUpdateEnv env = RealUpdateEnv(modules_.requests());
  EXPECT_EQ(RunUpdateWindow(settings_, env), 0);
  EXPECT_EQ(phase, 4);

  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  // Started as the window appeared, before the first tick's first line.
  EXPECT_EQ(log[0], "LogMode: 3 ");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Updating to version 5");
  EXPECT_EQ(std::count(log.begin(), log.end(), "LogMode: 3 "), 1);
  EXPECT_NE(std::find(log.begin(), log.end(), "before the switches"),
            log.end());
  EXPECT_EQ(log.back(), "Exit");

  EXPECT_EQ(ownerTitle, "Vellumtide Updater");
  EXPECT_TRUE(ownerVisible);
  EXPECT_TRUE(ownerIsTopLevel);
}

}  // namespace
}  // namespace vellumtide
