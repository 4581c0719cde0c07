// The updater's window logic: the stage machine that the 10 ms timer drives
// over one UpdateRun, the failure state and the button. The run writes the
// stage; the form runs each stage's step and maps it to the view. The window
// (or any other front-end) implements TUpdateView and forwards its events here.
// Main thread only.
#pragma once

#include <string>

#include "engine/update_env.h"
#include "engine/update_run.h"
#include "engine/update_settings.h"
#include "engine/update_view.h"

namespace vellumtide {

class TMainForm {
 public:
  // The window starts in stage 0 with an empty table. The view and the
  // environment must outlive the form.
  TMainForm(TUpdateView& view, const UpdateSettings& settings, UpdateEnv& env);
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Each time the window becomes active: restarts the run's log
  // ("updating.log").
  void Activate();
  // When the window closes: logs "Exit".
  void Closing();
  // One step of the stage machine; every 10 ms. Never raises.
  void Tick();
  // The button (also Enter and Esc): Retry in stage -1, the hand-off to
  // "InstallUpdate.exe" in stage 6, otherwise closes the window.
  void PressButton();
  // Puts the window into the failed state and, from stage 3 on, posts the
  // reason and the log's tail to the update host. Never raises.
  void UpdateFailed(const std::string& reason);

  UpdateRun& run() { return run_; }
  const UpdateRun& run() const { return run_; }

 private:
  void RunStage();
  void StartRun();
  void PollFileList();
  void ParseReceivedList();
  void CheckAndDownloadStep();
  void ShowComplete();
  void HandOff();

  TUpdateView& view_;
  UpdateRun run_;
};

}  // namespace vellumtide
