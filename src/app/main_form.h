// The updater's window logic: the stage machine that the 10 ms timer drives,
// the failure report and the button. The window (or any other front-end)
// implements TUpdateView and forwards its events here. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/update_view.h"

namespace vellumtide {

class TMainForm {
 public:
  // Resets the engine's program-wide values: the window starts in stage 0.
  // The view must outlive the form.
  explicit TMainForm(TUpdateView& view);
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Each time the window becomes active: restarts "updating.log".
  void FormActivate();
  // When the window closes: logs "Exit".
  void FormClose();
  // One step of the stage machine; every 10 ms. Never raises.
  void TimerTimer();
  // The button (also Enter and Esc): Retry in stage -1, the hand-off to
  // "InstallUpdate.exe" in stage 6, otherwise closes the window.
  void btnClick();
  // Puts the window into the failed state and, from stage 3 on, posts the
  // reason and the log's tail to the update host. Never raises.
  void UpdateFailed(const std::string& reason);

 private:
  void RunStage();
  void StartRun();
  void PollFileList();
  void ParseReceivedList();
  void CheckAndDownloadStep();
  void ShowComplete();
  void SendFailureReport(const std::string& reason);
  // Collects finished requests whose outcome nobody needs, so that they do
  // not keep a place in the request table.
  void CollectStrayRequests();

  TUpdateView& view_;
  std::vector<std::int32_t> strayRequests_;
};

}  // namespace vellumtide
