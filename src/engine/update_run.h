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
#include "engine/file_list.h"
#include "engine/patch_plan.h"
#include "engine/signed_update.h"
#include "engine/unpack_block.h"
#include "engine/unpack_download.h"
#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "net/http_requests.h"

namespace vellumtide {

class UpdateRun {
 public:
  // Starts in stage 0 with an empty table. requests must outlive the run.
  UpdateRun(UpdateSettings settings, RequestService& requests);
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  const UpdateSettings& settings() const { return settings_; }
  TRunState& state() { return state_; }
  const TRunState& state() const { return state_; }
  TFileTable& table() { return table_; }
  const TFileTable& table() const { return table_; }

  // Starts again at stage 0 with a fresh run state; requests still pending
  // are left to end on their own. The table and its slots stay: the next
  // list rebuilds the one, and the other's downloads are still collected.
  void Restart();

  // Stage 0, in this order: clears the error and takes the version;
  // requests the list (and its signature); readies the staging folder,
  // logging "Temp dir: " and, when it makes it, "Creating " and "Created".
  // Raises when the staging folder is unsafe.
  void BeginRun();
  void RequestFileList();
  void PrepareStagingDir();

  enum class TListPoll { kWaiting, kFailed, kReceived };
  // Stage 1: polls the list and its signature; the list's body lands in
  // fileListText.
  TListPoll PollFileList();

  // Fills the table from the list's body and sets updateError when the list
  // has fewer than 100 or more than 5000 entries. The stage stays.
  void ParseFileList(const std::string& text);
  // "" when the received list is signed for updateVersion with our key and
  // that version is not below the one installed in the game folder (the
  // working folder); without a key always ""; otherwise the reason it is
  // refused.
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
  // Starts the download of entry index (from 1) in a free slot.
  void StartDownload(int slot, std::int32_t index);
  // Follows download slot `slot` (0 or 1): adds the bytes received so far
  // to downloadedSize; once the request has ended frees the slot and either
  // sets updateError (failed, or not the listed length) or hands the body
  // over in `finished`. True when it did the latter.
  bool CollectDownload(int slot, TFinishedDownload& finished);
  // Inflates a collected body into stagingDir + PathDelim + the entry's
  // name and marks the entry Staged; releases the body. A file not saved
  // whole sets updateError and leaves nothing of it. A header length out of
  // range raises EAssertionFailed; a corrupt stream, or bytes that are not
  // the listed file (length of header or output, MD5 digest), EUnpackError;
  // both travel on, and nothing of the download is written.
  void UnpackCollected(TFinishedDownload& finished);
  // Both steps for one slot.
  void UnpackDownload(int slot);
  // The URL of an entry's packed file.
  std::string DownloadURL(const std::string& name) const;
  // Once everything is downloaded: leaves the list, and with a key the
  // signature it was accepted with, in the staging folder for the installer
  // to check the staged files against (StageUpdateList). Raises EInOutError.
  void StageList() const;
  // Frees the block that unpacking keeps for the next file; done when stage
  // 3 ends, either way.
  void ReleaseUnpackBlock() { unpackBlock_.Release(); }

  // Posts the reason and the tail of "updating.log" to the update host.
  // Never raises: what goes wrong is logged.
  void SendFailureReport(const std::string& reason);
  // Collects finished requests whose outcome nobody needs, so that they do
  // not keep a place in the request table.
  void CollectStrayRequests();

 private:
  void AbandonListRequests();
  // The local file's list hash when it can be read ("" otherwise).
  std::string LocalDigest(const std::string& path, std::int64_t length);
  // What the entry's download costs: its patch's size or its packed size.
  std::int64_t DownloadBytes(const TFileRec& rec) const;
  // Puts the entry back to a whole-file download, saying why in one line.
  void PatchFailed(TFileRec& rec, const std::string& why);
  // Builds the entry's file from its patch (body) and the local copy into
  // the unpack block; "" when done, otherwise why not.
  std::string ApplyPatchDownload(const TFileRec& rec, const std::string& body);
  // Checks outBytes at out against the signature and the list and saves
  // them as the entry's staged file. Refused by the signature: for a whole
  // file that is the run's error, a patch's caller falls back instead; by
  // the list: raises EUnpackError (CheckUnpackedAgainstList); not saved: the
  // run's error, set here.
  enum class TStaging { kStaged, kRefused, kNotSaved };
  TStaging StageUnpacked(TFileRec& rec, const std::string& destination,
                         bool within, const std::uint8_t* out,
                         std::int32_t outBytes);
  void CountEntries();
  void StartDownloads();
  bool AllDone() const;

  const UpdateSettings settings_;
  RequestService& requests_;
  TRunState state_;
  TFileTable table_;
  SignedUpdate signed_;
  PatchPlan patches_;
  // Of the files staged from patches: the patches' bytes and the packed
  // files' bytes they stood for.
  std::int64_t patchedBytes_ = 0;
  std::int64_t patchedWholeBytes_ = 0;
  UnpackBlock unpackBlock_;
  // Requests nobody waits for (reports, abandoned lists).
  std::vector<std::int32_t> strayRequests_;
  // With settings_.checkCache, from the first check of a run to its restart.
  std::optional<CachedCheck> cachedCheck_;
};

}  // namespace vellumtide
