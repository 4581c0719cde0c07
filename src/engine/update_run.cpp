/*
 * Carries an update run from choosing its version to handing over a staged list, or to its
 * failure. BeginRun sets the version that RequestFileList builds the base URL from; PollFileList
 * then gathers the list, signature, roots and patches before the list is checked and parsed.
 * PrepareStagingDir must have set the staging folder before StageList writes there. The steps
 * share state_, whose stage also tells Fail whether a report is due.
 */
#include "engine/update_run.h"

#include <ctime>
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
// Failure reports nobody waits for that may run at once.
// A report address that takes reports and never answers would otherwise
// fill the request table, one report per Retry, until every run failed.
constexpr std::size_t kMaxStrayRequests = 8;

}  // namespace

// Construction follows declaration order, so settings_ and roots_ must be declared before the
// members built from them. The parameter is moved from; later members read settings_.
UpdateRun::UpdateRun(UpdateSettings settings, UpdateEnv& env)
    : settings_(std::move(settings)),
      env_(env),
      roots_(settings_.UpdateRoot, env.Requests()),
      signed_(settings_.UpdateKey, roots_, env.Requests()),
      patches_(settings_.UpdateKey, roots_, env.Requests()),
      fetches_(StandardFetchTable(settings_, env)) {}

void UpdateRun::Restart() {
  AbandonListRequests();
  table_.FreeSlots();
  // Streamed downloads refer to table entries by number, so they must end before another list
  // fills the table. Stray failure reports are left running.
  fetches_.Cancel();
  state_ = TRunState();
  cachedCheck_.reset();
}

void UpdateRun::AbandonListRequests() {
  state_.fileListRequest.Reset();
  roots_.Abandon();
  signed_.AbandonRequest();
  patches_.AbandonRequests();
}

void UpdateRun::BeginRun() {
  state_.updateError = false;
  state_.updateVersion = settings_.targetVersion;
  ForceLogMessage("Updating to version " +
                  std::to_string(state_.updateVersion));
}

void UpdateRun::RequestFileList() {
  // For version 12 this ends in "/12/"; the closing slash lets file names be appended as they are.
  state_.baseURL = settings_.UpdateHostUrl() + "/" + kUpdateFolderName + "/" +
                   std::to_string(state_.updateVersion) + "/";
  // Answers still due from an earlier attempt must not be taken for this one's.
  AbandonListRequests();
  state_.fileListRequest =
      StartGet(env_.Requests(), state_.baseURL + kFileListName,
               settings_.limits.fileList);
  roots_.Start(settings_.UpdateHostUrl(), env_.GameFolder(),
               settings_.limits.SignatureFile());
  signed_.StartSignatureRequest(state_.baseURL,
                                settings_.limits.SignatureFile());
  fetches_.Begin();
  if (settings_.patches) {
    patches_.StartRequests(state_.baseURL, settings_.limits);
  }
}

void UpdateRun::PrepareStagingDir() {
  std::string& stagingDir = state_.stagingDir;
  stagingDir = env_.StagingRoot();
  ForceLogMessage("Temp dir: " + stagingDir);
  if (!StagingDirExists(stagingDir)) {
    ForceLogMessage("Creating " + stagingDir);
    CreateStagingDir(stagingDir);
    ForceLogMessage("Created");
  }
  CheckStagingDir(stagingDir);
  state_.updateState = TUpdateStage::kListRequested;
}

UpdateRun::TListPoll UpdateRun::PollFileList() {
  // A finished request leaves its handle empty, so later polls skip this block and wait only for
  // the rest.
  if (state_.fileListRequest.pending()) {
    std::string body;
    const TRequestStatus status = state_.fileListRequest.Poll(body);
    if (status == TRequestStatus::kFailed) {
      AbandonListRequests();
      return TListPoll::kFailed;
    }
    if (status != TRequestStatus::kDone) return TListPoll::kWaiting;
    state_.fileListText = std::move(body);
  }
  // Both are asked on each poll; inside the condition, short-circuiting could skip them while
  // patches are still due.
  const bool signature = signed_.SignatureReceived();
  const bool roots = roots_.Walked();
  if (!patches_.Received() || !signature || !roots) return TListPoll::kWaiting;
  if (settings_.patches) patches_.Accept(state_.updateVersion);
  state_.updateState = TUpdateStage::kListReceived;
  return TListPoll::kReceived;
}

void UpdateRun::TakeFileList() {
  // Set before parsing, so that a Fail after a parse error sees this stage, not kListReceived.
  state_.updateState = TUpdateStage::kDownloading;
  ParseFileList(state_.fileListText);
}

// Returns the first refusal, or "" when the list may be used: roots, then signature, then, for
// signed updates only, rollback.
std::string UpdateRun::CheckSignedList() {
  std::string refusal = roots_.Refusal(std::time(nullptr));
  if (refusal.empty()) {
    refusal =
        signed_.CheckSignedList(state_.fileListText, state_.updateVersion);
  }
  if (refusal.empty() && signed_.SignedUpdates()) {
    refusal = RollbackRefusal(state_.updateVersion, env_.GameFolder(),
                              roots_.KeyTrusted());
  }
  return refusal;
}

void UpdateRun::StageList() const {
  StageUpdateList(state_.stagingDir, state_.fileListText,
                  signed_.acceptedSignature(), roots_.TakenRoots());
}

void UpdateRun::AwaitUpdate() {
  StageList();
  state_.updateState = TUpdateStage::kAwaitingUpdate;
}

void UpdateRun::Fail(const std::string& reason) {
  // Finished reports are dropped first, to make room under the limit for this one. The stage is
  // overwritten last, because the test below needs the old one.
  CollectStrayRequests();
  fetches_.Cancel();
  ReleaseUnpackBlock();
  if (state_.updateState > TUpdateStage::kListReceived) {
    SendFailureReport(reason);
  }
  state_.updateState = TUpdateStage::kFailed;
}

void UpdateRun::SendFailureReport(const std::string& reason) {
  if (strayRequests_.size() >= kMaxStrayRequests) {
    TryForceLogMessage(
        "Failure report not sent: earlier ones are still on the way");
    return;
  }
  std::string tail;
  try {
    tail = env_.LoadFileAsString(env_.RunLogPath());
    // Keeps the log's end: of 10000 bytes, the first 6000 go. If loading raises, the report is
    // sent with the reason alone.
    if (tail.size() > kReportTail) tail.erase(0, tail.size() - kReportTail);
  } catch (const std::exception& e) {
    TryForceLogMessage(std::string("Failure report without log: ") + e.what());
  }
  try {
    strayRequests_.push_back(StartPost(env_.Requests(), settings_.ReportUrl(),
                                       reason + "\r\n" + tail, kContentText,
                                       settings_.limits.reportAnswer));
  } catch (const std::exception& e) {
    TryForceLogMessage(std::string("Failure report not sent: ") + e.what());
  }
}

std::string UpdateRun::RateText() {
  return fetches_.RateText(table_.downloadedSize, table_.downloadSize);
}

// Frees the places of reports that ended, whether answered or failed; the answer itself is
// discarded.
void UpdateRun::CollectStrayRequests() {
  std::erase_if(strayRequests_, [](RequestHandle& request) {
    try {
      std::string ignored;
      return IsFinal(request.Poll(ignored));
    } catch (const std::exception&) {
      return true;  // the service does not know it (any more)
    }
  });
}

}  // namespace vellumtide
