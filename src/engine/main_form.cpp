/*
 * Turns the run's stage into steps and window output. Tick has RunStage read the stage from run_
 * and call the step that belongs to it; the step drives run_, then passes texts and progress to
 * view_. No stage is kept here, so what a step leaves in run_ decides what the next tick does.
 * Errors reach UpdateFailed both from results a step looks at and from exceptions caught in Tick.
 * PressButton reads the same stage to choose between a new run, the hand-off to the installer and
 * closing.
 */
#include "engine/main_form.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "format/update_format.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"

namespace vellumtide {

namespace {

// ShellExecute returns a value above 32 on success, so 32 itself still counts as a failure.
constexpr std::uint32_t kShellSuccessAbove = 32;
const char* const kInternalError = "internal error (see log for details)";
const char* const kNotWritable =
    "can't write to the game folder, please try as administrator.";

}  // namespace

TMainForm::TMainForm(TUpdateView& view, const UpdateSettings& settings,
                     UpdateEnv& env)
    : view_(view), run_(settings, env) {}

void TMainForm::Activate() {
  UseLogFile(run_.env().RunLogPath());
  SetLogMode(3, "");
}

void TMainForm::Closing() { TryForceLogMessage("Exit"); }

void TMainForm::Tick() {
  run_.CollectStrayRequests();
  try {
    RunStage();
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the window shows the general message.
    TryForceLogMessage(std::string("Fatal error: ") + e.what());
    UpdateFailed(kInternalError);
  } catch (...) {
    TryForceLogMessage("Fatal error: unknown exception");
    UpdateFailed(kInternalError);
  }
}

// The stage is read once per call, so a stage that a step sets is acted on at the next tick. The
// two idle stages at the end wait for PressButton.
void TMainForm::RunStage() {
  switch (run_.state().updateState) {
    case TUpdateStage::kStart:
      StartRun();
      break;
    case TUpdateStage::kListRequested:
      PollFileList();
      break;
    case TUpdateStage::kListReceived:
      ParseReceivedList();
      break;
    case TUpdateStage::kDownloading:
      CheckAndDownloadStep();
      break;
    case TUpdateStage::kAllDownloaded:
      ShowComplete();
      break;
    case TUpdateStage::kAwaitingUpdate:
    case TUpdateStage::kFailed:
      break;
  }
}

void TMainForm::StartRun() {
  view_.SetProgress(0);
  run_.BeginRun();
  view_.SetLabel("Connecting " + run_.settings().UpdateHost + "...");
  run_.RequestFileList();
  run_.PrepareStagingDir();
}

void TMainForm::PollFileList() {
  switch (run_.PollFileList()) {
    case UpdateRun::TListPoll::kWaiting:
      return;
    case UpdateRun::TListPoll::kFailed:
      UpdateFailed("can't connect " + run_.settings().UpdateHostUrl() + "!");
      return;
    case UpdateRun::TListPoll::kReceived:
      view_.SetProgress(10);
      view_.SetLabel("Processing list of files...");
      return;
  }
}

void TMainForm::ParseReceivedList() {
  run_.TakeFileList();
  if (run_.state().updateError) {
    UpdateFailed("server error, please try later.");
    return;
  }
  // Checked once the list is parsed, so that a refusal is reported.
  const std::string refusal = run_.CheckSignedList();
  if (!refusal.empty()) {
    // Logged before UpdateFailed, so the line is already in the log when the run handles the
    // failure.
    ForceLogMessage("ERROR: Update refused: " + refusal);
    UpdateFailed("update refused: " + refusal);
    return;
  }
  // Reached only with a list that passed both checks; a refused one prunes nothing.
  run_.PruneStagingFolder();
}

void TMainForm::CheckAndDownloadStep() {
  run_.CheckAndDownload();
  // CheckAndDownload reports its errors through this flag, so it is looked at before the counters
  // are shown.
  if (run_.state().updateError) {
    UpdateFailed("download error, please try later.");
    return;
  }
  const TFileTable& t = run_.table();
  LogMessage("STAGE 3: " + std::to_string(t.checkedCount) + " / " +
             std::to_string(t.fileCount) + "   " +
             std::to_string(t.downloadedSize) + " / " +
             std::to_string(t.downloadSize));
  view_.SetLabel("Downloading files: " + std::to_string(t.downloadedCount) +
                 " of " + std::to_string(t.downloadCount) + " (" +
                 SizeToStr(t.downloadedSize) + " of " +
                 SizeToStr(t.downloadSize) + ")" + run_.RateText());
  // Both are divisors below; while either is 0 the bar stays where it was.
  if (t.fileCount > 0 && t.downloadSize > 0) {
    // The bar starts at the 10 set when the list arrived. Files not yet checked are missing from
    // downloadSize, so the checked share holds the bar back until the total is known. With 50 of
    // 100 files checked and 30 of 60 bytes loaded, share is 90 * 0.5 * 0.5 = 22.5, and 32.5 rounds
    // to 32.
    const double share =
        90.0 * (static_cast<double>(t.checkedCount) / t.fileCount) *
        (static_cast<double>(t.downloadedSize) / t.downloadSize);
    // Ties go to the even neighbour in the default rounding mode. A server
    // that sends more than it listed must not push the bar past its end.
    const double percent = std::nearbyint(10.0 + share);
    view_.SetProgress(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
  }
}

void TMainForm::ShowComplete() {
  // Moves the run on from kAllDownloaded; if it stayed there, each tick would come back here.
  run_.AwaitUpdate();
  view_.SetProgress(100);
  view_.SetLabel("Download complete! Press \"Update\" to update game files.");
  view_.SetButtonCaption("Update");
}

void TMainForm::UpdateFailed(const std::string& reason) {
  run_.Fail(reason);
  view_.SetLabel("Update failed: " + reason);
  view_.SetButtonCaption("Retry");
}

// A branch that returns keeps the window open; one that breaks goes on to Close().
void TMainForm::PressButton() {
  switch (run_.state().updateState) {
    case TUpdateStage::kFailed:
      run_.Restart();
      return;
    case TUpdateStage::kAwaitingUpdate:
      // An installer that cannot write the game folder fails where nobody
      // sees it; the window can still say so, and Retry tries again.
      if (!run_.env().CanInstallHere()) {
        TryForceLogMessage("Cannot install: the game folder is not writable");
        UpdateFailed(kNotWritable);
        return;
      }
      HandOff();
      break;
    default:
      break;
  }
  view_.Close();
}

void TMainForm::HandOff() {
  TryForceLogMessage("Running InstallUpdate.exe");
  // Quoted, so that a path with blanks stays one argument.
  const std::string params = "-INSTALL \"" + run_.state().stagingDir + "\"";
  UpdateEnv& env = run_.env();
  // Three ways to start the installer, each tried only when the one before failed. The "runas"
  // verb asks Windows for administrator rights; a refusal gives a code such as 5, which is not
  // above 32, and so leads to the next try.
  std::uint32_t code = env.ShellExecute("runas", kInstallerName, params);
  if (code <= kShellSuccessAbove) {
    TryForceLogMessage("RunAs failed with code " + std::to_string(code));
    code = env.ShellExecute("run", kInstallerName, params);
    if (code <= kShellSuccessAbove) {
      TryForceLogMessage("ShellExecute failed with code " +
                         std::to_string(code));
      if (!env.LaunchProcess(kInstallerName, params)) {
        TryForceLogMessage("LaunchProcess failed");
      }
    }
  }
}

}  // namespace vellumtide
