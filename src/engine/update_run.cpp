#include "engine/update_run.h"

#include <exception>
#include <utility>

#include "engine/staged_list.h"
#include "engine/staging_dir.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "listing/installed_version.h"

namespace vellumtide {

namespace {

constexpr std::size_t kReportTail = 4000;
// Requests nobody waits for (reports, abandoned lists) that may run at once.
// A report address that takes reports and never answers would otherwise
// fill the request table, one report per Retry, until every run failed.
constexpr std::size_t kMaxStrayRequests = 8;

}  // namespace

UpdateRun::UpdateRun(UpdateSettings settings, RequestService& requests)
    : settings_(std::move(settings)),
      requests_(requests),
      signed_(settings_.UpdateKey, requests),
      patches_(settings_.UpdateKey, requests) {}

void UpdateRun::Restart() {
  AbandonListRequests();
  state_ = TRunState();
  cachedCheck_.reset();
}

void UpdateRun::AbandonListRequests() {
  // Collected later; a start that raised leaves none behind.
  if (state_.fileListRequest != 0) {
    strayRequests_.push_back(std::exchange(state_.fileListRequest, 0));
  }
  if (const std::int32_t id = signed_.AbandonRequest(); id != 0) {
    strayRequests_.push_back(id);
  }
  for (const std::int32_t id : patches_.AbandonRequests()) {
    strayRequests_.push_back(id);
  }
}

void UpdateRun::BeginRun() {
  state_.updateError = false;
  state_.updateVersion = settings_.targetVersion;
  ForceLogMessage("Updating to version " +
                  std::to_string(state_.updateVersion));
}

void UpdateRun::RequestFileList() {
  state_.baseURL = settings_.UpdateHostUrl() + "/" + kUpdateFolderName + "/" +
                   std::to_string(state_.updateVersion) + "/";
  AbandonListRequests();
  state_.fileListRequest = requests_.StartGet(state_.baseURL + kFileListName,
                                              settings_.limits.fileList);
  signed_.StartSignatureRequest(state_.baseURL,
                                settings_.limits.SignatureFile());
  patchedBytes_ = 0;
  patchedWholeBytes_ = 0;
  if (settings_.patches) {
    patches_.StartRequests(state_.baseURL, settings_.limits);
  }
}

void UpdateRun::PrepareStagingDir() {
  std::string& stagingDir = state_.stagingDir;
  stagingDir = settings_.stagingDir;
  ForceLogMessage("Temp dir: " + stagingDir);
  if (!StagingDirExists(stagingDir)) {
    ForceLogMessage("Creating " + stagingDir);
    CreateStagingDir(stagingDir);
    ForceLogMessage("Created");
  }
  CheckStagingDir(stagingDir);
}

UpdateRun::TListPoll UpdateRun::PollFileList() {
  if (state_.fileListRequest != 0) {
    std::string body;
    const TRequestStatus status =
        requests_.GetRequestResult(state_.fileListRequest, body);
    if (status == TRequestStatus::kFailed) {
      state_.fileListRequest = 0;
      AbandonListRequests();
      return TListPoll::kFailed;
    }
    if (status != TRequestStatus::kDone) return TListPoll::kWaiting;
    state_.fileListRequest = 0;
    state_.fileListText = std::move(body);
  }
  const bool signature = signed_.SignatureReceived();
  if (!patches_.Received() || !signature) return TListPoll::kWaiting;
  if (settings_.patches) patches_.Accept(state_.updateVersion);
  return TListPoll::kReceived;
}

std::string UpdateRun::CheckSignedList() {
  std::string refusal =
      signed_.CheckSignedList(state_.fileListText, state_.updateVersion);
  if (refusal.empty() && signed_.SignedUpdates()) {
    refusal = RollbackRefusal(state_.updateVersion, ".");
  }
  return refusal;
}

void UpdateRun::StageList() const {
  StageUpdateList(state_.stagingDir, state_.fileListText,
                  signed_.acceptedSignature());
}

void UpdateRun::SendFailureReport(const std::string& reason) {
  if (strayRequests_.size() >= kMaxStrayRequests) {
    TryForceLogMessage(
        "Failure report not sent: earlier ones are still on the way");
    return;
  }
  std::string tail;
  try {
    tail = LoadFileAsString(kRunLogName);
    if (tail.size() > kReportTail) tail.erase(0, tail.size() - kReportTail);
  } catch (const std::exception& e) {
    TryForceLogMessage(std::string("Failure report without log: ") + e.what());
  }
  try {
    strayRequests_.push_back(requests_.StartPost(
        settings_.UpdateHostUrl() + kFailureReportPath, reason + "\r\n" + tail,
        kContentText, settings_.limits.reportAnswer));
  } catch (const std::exception& e) {
    TryForceLogMessage(std::string("Failure report not sent: ") + e.what());
  }
}

void UpdateRun::CollectStrayRequests() {
  std::erase_if(strayRequests_, [this](std::int32_t id) {
    try {
      std::string ignored;
      return IsFinal(requests_.GetRequestResult(id, ignored));
    } catch (const std::exception&) {
      return true;  // the service does not know it (any more)
    }
  });
}

}  // namespace vellumtide
