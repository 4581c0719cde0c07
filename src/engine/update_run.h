// One update run: the file list of a version, the comparison of the local
// copies, the downloads into the staging folder and the failure report. It
// owns the run state, the file table, the signature state and the unpacking
// block; the form's stage machine (TMainForm) drives it one step per tick.
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cached_check.h"
#include "engine/fetch_table.h"
#include "engine/file_list.h"
#include "engine/patch_plan.h"
#include "engine/root_walk.h"
#include "engine/signed_update.h"
#include "engine/unpack_block.h"
#include "engine/unpack_download.h"
#include "engine/update_env.h"
#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "net/request_handle.h"

namespace vellumtide {

class UpdateRun : private FetchContext {
 public:
  // Starts in stage 0 with an empty table. env must outlive the run; the
  // run takes its folders, clock, files and requests from it alone.
  UpdateRun(UpdateSettings settings, UpdateEnv& env);
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  const UpdateSettings& settings() const override { return settings_; }
  UpdateEnv& env() const override { return env_; }
  TRunState& state() { return state_; }
  const TRunState& state() const { return state_; }
  TFileTable& table() { return table_; }
  const TFileTable& table() const { return table_; }

  // Starts again at stage 0 with a fresh run state. Every request and
  // transfer of the run but its failure reports is abandoned, the download
  // slots included: what they bring can never be taken for the next run's
  // files. The table stays until the next list rebuilds it.
  void Restart();

  // The stage (updateState) is written here alone; the form maps it to the
  // view.
  //
  // Stage 0, in this order: clears the error and takes the version;
  // requests the list (and its signature); readies the staging folder,
  // logging "Temp dir: " and, when it makes it, "Creating " and "Created",
  // and moves to stage 1. Raises when the staging folder is unsafe.
  void BeginRun();
  void RequestFileList();
  void PrepareStagingDir();

  enum class TListPoll { kWaiting, kFailed, kReceived };
  // Stage 1: polls the list and its signature; the list's body lands in
  // fileListText, and the run moves to stage 2.
  TListPoll PollFileList();

  // Stage 2: moves to stage 3 (from here on a failure is reported) and
  // parses fileListText (ParseFileList).
  void TakeFileList();
  // Fills the table from the list's body and sets updateError when the list
  // has fewer than 100 or more than 5000 entries. The stage stays.
  void ParseFileList(const std::string& text);
  // "" when the received list is signed for updateVersion with our key (or
  // under the walked roots) and that version is not below the one installed
  // in the game folder; without a key or root always ""; otherwise the
  // reason it is refused.
  std::string CheckSignedList();
  // Removes from the staging folder every file (or link) that the list does
  // not name: a deletion marker staged for an earlier version would delete a
  // file that this one has, and a file it no longer lists would be installed
  // all the same. Folders stay. Nothing happens without a staging folder.
  void PruneStagingFolder();

  // One tick of stage 3: checks about a million bytes of local files
  // (CheckLocalCopy), recounts, collects finished downloads and refills the
  // slots (StartDownload), unpacks what it collected, and moves to stage 4
  // once every entry is up to date or staged. Sets updateError when a
  // download failed. Errors of the steps pass through.
  void CheckAndDownload();

  // The check of one entry: compares its local copy (or a copy staged
  // earlier) with the list and marks it UpToDate or NeedsDownload. Gives the
  // bytes it counts against the tick's budget.
  std::int64_t CheckLocalCopy(TFileRec& rec);
  // Starts the download of entry index (from 1) in free slot `slot`.
  void StartDownload(int slot, std::int32_t index);
  // Follows download slot `slot` (0 or 1): adds the bytes received so far
  // to downloadedSize; once the request has ended frees the slot and either
  // sets updateError (failed, or not the listed length) or hands the body
  // over in `finished`. True when it did the latter.
  bool CollectDownload(int slot, TFinishedDownload& finished);
  // Makes a collected body into the entry's file below stagingDir through
  // the entry's fetch strategy, and marks the entry Staged; releases the
  // body. A file not saved whole sets updateError and leaves nothing of it.
  // A whole file's header length out of range raises EAssertionFailed; a
  // corrupt stream, or bytes that are not the listed file (length of header
  // or output, MD5 digest), EUnpackError; both travel on, and nothing of the
  // download is written. A failed patch falls back to the whole file.
  void UnpackCollected(TFinishedDownload& finished);
  // Both steps for one slot.
  void UnpackDownload(int slot);
  // Where the entry is fetched from now: its fetch strategy's URL.
  std::string FetchURL(const TFileRec& rec) const {
    return Fetch(rec).Url(rec, *this);
  }
  // Once everything is downloaded: leaves the list, and with a key the
  // signature it was accepted with, in the staging folder for the installer
  // to check the staged files against (StageUpdateList). Raises EInOutError.
  void StageList() const;
  // Stage 4: StageList, then stage 6, waiting for "Update".
  void AwaitUpdate();
  // Any stage: collects the finished reports, ends the transfers the fetch
  // strategies run themselves, frees the unpack block, posts
  // reason and the log's tail from stage 3 on (SendFailureReport), and moves
  // to stage -1. Never raises.
  void Fail(const std::string& reason);
  // The download's rate and time left for the label, where the fetch
  // strategies know them (", 12.3 MB/s, 0:42 left"); otherwise "".
  std::string RateText();
  // Frees the block that unpacking keeps for the next file; done when stage
  // 3 ends, either way.
  void ReleaseUnpackBlock() { unpackBlock_.Release(); }

  // Posts the reason and the tail of the run's log to the update host.
  // Never raises: what goes wrong is logged.
  void SendFailureReport(const std::string& reason);
  // Collects finished failure reports, whose outcome nobody needs, so that
  // they do not count against the reports that may run at once.
  void CollectStrayRequests();

 private:
  void AbandonListRequests();
  // The comparison CheckLocalCopy makes before the fetch table has its say.
  LocalCopy CompareLocalCopy(TFileRec& rec);
  // What the entry's download costs: what its fetch strategy expects.
  std::int64_t DownloadBytes(const TFileRec& rec) const;

  // FetchContext, for the strategies.
  const SignedUpdate& signer() const override { return signed_; }
  std::string LocalDigest(const std::string& path, const std::string& shown,
                          std::int64_t length) override;
  FetchStrategy& Fetch(const TFileRec& rec) const override;
  void Settle(TFileRec& rec, TFetchOutcome outcome) override;
  const std::string& baseURL() const override { return state_.baseURL; }
  const PatchPlan& patches() const override { return patches_; }
  UnpackBlock& block() override { return unpackBlock_; }
  std::string Destination(const TFileRec& rec) const override;
  TStaging Stage(TFileRec& rec, bool within, const std::uint8_t* out,
                 std::int32_t outBytes) override;
  void CountEntries();
  void StartDownloads();
  bool AllDone() const;

  const UpdateSettings settings_;
  UpdateEnv& env_;
  TRunState state_;
  TFileTable table_;
  // Before the two that check signatures under it.
  RootWalk roots_;
  SignedUpdate signed_;
  PatchPlan patches_;
  FetchTable fetches_;
  UnpackBlock unpackBlock_;
  // Failure reports, which nobody waits for.
  std::vector<RequestHandle> strayRequests_;
  // With settings_.checkCache, from the first check of a run to its restart.
  std::optional<CachedCheck> cachedCheck_;
};

}  // namespace vellumtide
