#include "app/main_form.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "app/file_list.h"
#include "app/request_limits.h"
#include "app/signed_update.h"
#include "app/staging_dir.h"
#include "app/unpack_download.h"
#include "app/update_state.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "net/http_requests.h"

namespace vellumtide {

namespace {

constexpr std::size_t kReportTail = 4000;
constexpr std::uint32_t kShellSuccessAbove = 32;
const char* const kInternalError = "internal error (see log for details)";
const char* const kInstaller = "InstallUpdate.exe";
const char* const kNotWritable =
    "can't write to the game folder, please try as administrator.";
// Requests nobody waits for (reports, abandoned lists) that may run at once.
// A report address that takes reports and never answers would otherwise
// fill the request table, one report per Retry, until every run failed.
constexpr std::size_t kMaxStrayRequests = 8;

// For the paths that must go on when the log itself fails.
void TryForceLog(const std::string& text) noexcept {
  try {
    ForceLogMessage(text);
  } catch (...) {
  }
}

}  // namespace

TMainForm::TMainForm(TUpdateView& view) : view_(view) {
  ResetUpdateState();
  ResetFileList();
  ResetSignedUpdate();
}

void TMainForm::FormActivate() {
  UseLogFile("updating.log");
  SetLogMode(3, "");
}

void TMainForm::FormClose() { TryForceLog("Exit"); }

void TMainForm::TimerTimer() {
  CollectStrayRequests();
  try {
    RunStage();
  } catch (const std::exception& e) {
    TryForceLog(std::string("Fatal error: ") + e.what());
    UpdateFailed(kInternalError);
  } catch (...) {
    TryForceLog("Fatal error: unknown exception");
    UpdateFailed(kInternalError);
  }
}

void TMainForm::RunStage() {
  switch (updateState) {
    case kStageStart:
      StartRun();
      break;
    case kStageListRequested:
      PollFileList();
      break;
    case kStageListReceived:
      ParseReceivedList();
      break;
    case kStageDownloading:
      CheckAndDownloadStep();
      break;
    case kStageAllDownloaded:
      ShowComplete();
      break;
    default:
      break;
  }
}

void TMainForm::StartRun() {
  updateError = false;
  if (targetVersion > 0) {
    updateVersion = targetVersion;
  } else {
    const auto& args = ProgramArgs();
    updateVersion = args.empty() ? 0 : StrToIntDef(args[0], 0);
  }
  view_.SetProgress(0);
  ForceLogMessage("Updating to version " + std::to_string(updateVersion));
  view_.SetLabel("Connecting " + UpdateHost + "...");
  baseURL = UpdateHostUrl() + "/" + kUpdateFolderName + "/" +
            std::to_string(updateVersion) + "/";
  // A list request left by a run that broke off in this stage is collected
  // later; a start that raises leaves none behind.
  if (fileListRequest != 0) {
    strayRequests_.push_back(std::exchange(fileListRequest, 0));
  }
  if (signatureRequest != 0) {
    strayRequests_.push_back(std::exchange(signatureRequest, 0));
  }
  fileListRequest = HTTPRequest(baseURL + kFileListName, "", "", 0,
                                kContentText, FileListLimits);
  StartSignatureRequest();

  stagingDir = StagingDirPath();
  ForceLogMessage("Temp dir: " + stagingDir);
  if (!StagingDirExists(stagingDir)) {
    ForceLogMessage("Creating " + stagingDir);
    CreateStagingDir(stagingDir);
    ForceLogMessage("Created");
  }
  CheckStagingDir(stagingDir);
  updateState = kStageListRequested;
}

void TMainForm::PollFileList() {
  if (fileListRequest != 0) {
    std::string body;
    const std::int32_t status = GetRequestResult(fileListRequest, body);
    if (status == kRequestFailed) {
      fileListRequest = 0;
      if (signatureRequest != 0) {
        strayRequests_.push_back(std::exchange(signatureRequest, 0));
      }
      UpdateFailed("can't connect " + UpdateHostUrl() + "!");
      return;
    }
    if (status != kRequestDone) return;
    fileListRequest = 0;
    fileListText = std::move(body);
  }
  if (!SignatureReceived()) return;
  view_.SetProgress(10);
  view_.SetLabel("Processing list of files...");
  updateState = kStageListReceived;
}

void TMainForm::ParseReceivedList() {
  ParseFileList(fileListText);
  if (updateError) {
    UpdateFailed("server error, please try later.");
    return;
  }
  // Checked once the list is parsed, so that a refusal is reported.
  const std::string refusal = CheckSignedList(fileListText, updateVersion);
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Update refused: " + refusal);
    UpdateFailed("update refused: " + refusal);
    return;
  }
  PruneStagingFolder();
}

void TMainForm::CheckAndDownloadStep() {
  CheckAndDownload();
  if (updateError) {
    UpdateFailed("download error, please try later.");
    return;
  }
  LogMessage("STAGE 3: " + std::to_string(checkedCount) + " / " +
             std::to_string(fileCount) + "   " +
             std::to_string(downloadedSize) + " / " +
             std::to_string(downloadSize));
  view_.SetLabel("Downloading files: " + std::to_string(downloadedCount) +
                 " of " + std::to_string(downloadCount) + " (" +
                 SizeToStr(downloadedSize) + " of " + SizeToStr(downloadSize) +
                 ")");
  if (fileCount > 0 && downloadSize > 0) {
    const double share = 90.0 *
                         (static_cast<double>(checkedCount) / fileCount) *
                         (static_cast<double>(downloadedSize) / downloadSize);
    // Ties go to the even neighbour in the default rounding mode. A server
    // that sends more than it listed must not push the bar past its end.
    const double percent = std::nearbyint(10.0 + share);
    view_.SetProgress(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
  }
}

void TMainForm::ShowComplete() {
  view_.SetProgress(100);
  view_.SetLabel("Download complete! Press \"Update\" to update game files.");
  view_.SetButtonCaption("Update");
  updateState = kStageAwaitingUpdate;
}

void TMainForm::UpdateFailed(const std::string& reason) {
  CollectStrayRequests();
  ReleaseUnpackBlock();
  if (updateState > kStageListReceived) SendFailureReport(reason);
  updateState = kStageFailed;
  view_.SetLabel("Update failed: " + reason);
  view_.SetButtonCaption("Retry");
}

void TMainForm::SendFailureReport(const std::string& reason) {
  if (strayRequests_.size() >= kMaxStrayRequests) {
    TryForceLog("Failure report not sent: earlier ones are still on the way");
    return;
  }
  std::string tail;
  try {
    tail = LoadFileAsString("updating.log");
    if (tail.size() > kReportTail) tail.erase(0, tail.size() - kReportTail);
  } catch (const std::exception& e) {
    TryForceLog(std::string("Failure report without log: ") + e.what());
  }
  try {
    strayRequests_.push_back(HTTPRequest(UpdateHostUrl() + "/updatefailed",
                                         reason + "\r\n" + tail, "", 0,
                                         kContentText, ReportAnswerLimits));
  } catch (const std::exception& e) {
    TryForceLog(std::string("Failure report not sent: ") + e.what());
  }
}

void TMainForm::CollectStrayRequests() {
  std::erase_if(strayRequests_, [](std::int32_t id) {
    try {
      std::string ignored;
      const std::int32_t status = GetRequestResult(id, ignored);
      return status == kRequestFailed || status == kRequestDone;
    } catch (const std::exception&) {
      return true;  // the service does not know it (any more)
    }
  });
}

void TMainForm::btnClick() {
  if (updateState == kStageFailed) {
    updateState = kStageStart;
    return;
  }
  if (updateState == kStageAwaitingUpdate) {
    // An installer that cannot write the game folder fails where nobody
    // sees it; the window can still say so, and Retry tries again.
    if (!CanInstallHere()) {
      TryForceLog("Cannot install: the game folder is not writable");
      UpdateFailed(kNotWritable);
      return;
    }
    TryForceLog("Running InstallUpdate.exe");
    // Quoted, so that a path with blanks stays one argument.
    const std::string params = "-INSTALL \"" + stagingDir + "\"";
    std::uint32_t code = ShellExecute("runas", kInstaller, params);
    if (code <= kShellSuccessAbove) {
      TryForceLog("RunAs failed with code " + std::to_string(code));
      code = ShellExecute("run", kInstaller, params);
      if (code <= kShellSuccessAbove) {
        TryForceLog("ShellExecute failed with code " + std::to_string(code));
        if (!LaunchProcess(kInstaller, params)) {
          TryForceLog("LaunchProcess failed");
        }
      }
    }
  }
  view_.Close();
}

}  // namespace vellumtide
