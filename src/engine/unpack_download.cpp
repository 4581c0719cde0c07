#include "engine/unpack_download.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/file_list.h"
#include "engine/staged_check.h"
#include "engine/update_run.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

std::int32_t PackedHeaderLength(const std::string& body) {
  VT_ASSERT(body.size() >= kPackedHeaderSize);
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(body[i]);
  }
  const auto unpacked = static_cast<std::int32_t>(value);
  VT_ASSERT(unpacked >= 0 && unpacked < kUnpackedLimit);
  return unpacked;
}

void RemoveStagedFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(
          std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
}

bool UpdateRun::CollectDownload(int slot, TFinishedDownload& finished) {
  TFileTable& t = table_;
  RequestHandle& request = t.slotRequest[slot];
  if (!request.pending()) return false;

  std::string body;
  const TRequestStatus status = request.Poll(body);
  if (status == TRequestStatus::kReceiving) {
    const std::int32_t received = request.Progress();
    if (received >= 0) t.downloadedSize += received;
    return false;
  }
  // Ended, the handle is empty: the slot is free. Only this run fills its
  // slots (Restart empties them), so the entry is the one it was started for.
  if (!IsFinal(status)) return false;
  TFileRec& rec = t.files[t.slotFile[slot] - 1];
  FetchStrategy& how = Fetch(rec);
  if (status == TRequestStatus::kFailed) {
    Settle(rec, how.Failed(rec, -1, *this));
    return false;
  }
  const auto length = static_cast<std::int64_t>(body.size());
  if (length != how.ExpectedBytes(rec, *this)) {
    Settle(rec, how.Failed(rec, length, *this));
    return false;
  }
  // Still on its way until unpacked: a list re-read by a Retry may have
  // found it missing, and it must not be fetched again.
  rec.state = TFileState::Downloading;
  finished.index = t.slotFile[slot];
  finished.body = std::move(body);
  return true;
}

void UpdateRun::Settle(TFileRec& rec, TFetchOutcome outcome) {
  switch (outcome) {
    case TFetchOutcome::kStaged:
      return;
    case TFetchOutcome::kFallBack:
      rec.fetch = fetches_.Choose(rec, *this, rec.fetch + 1);
      if (rec.fetch >= 0) {
        rec.state = TFileState::NeedsDownload;
        return;
      }
      rec.fetch = 0;
      [[fallthrough]];
    case TFetchOutcome::kRunError:
      state_.updateError = true;
      return;
  }
}

void UpdateRun::UnpackCollected(TFinishedDownload& finished) {
  TFileRec& rec = table_.files[finished.index - 1];
  finished.index = 0;
  Settle(rec, Fetch(rec).Produce(rec, std::move(finished.body), *this));
}

std::string UpdateRun::Destination(const TFileRec& rec) const {
  return state_.stagingDir + PathDelim + LocalName(rec.name);
}

TStaging UpdateRun::Stage(TFileRec& rec, bool within, const std::uint8_t* out,
                          std::int32_t outBytes) {
  const std::string destination = Destination(rec);
  // With a signed list the signed digest speaks first: it is the check an
  // attacker cannot match, so its reason is the one to log.
  const std::string refusal = signed_.SignedDownloadRefusal(
      rec.name, out, static_cast<std::size_t>(outBytes));
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Download refused: " + refusal);
    return TStaging::kRefused;
  }
  CheckUnpackedAgainstList(rec, within, out, outBytes);

  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(destination).parent_path(), ec);
  if (ec) ForceLogMessage("ERROR! Can't create dir for " + destination);
  try {
    env_.SaveFile(destination, out, outBytes);
  } catch (const std::exception&) {
    ForceLogMessage("ERROR! Failed to save file to " + destination);
    // A file cut off by a full disk must neither stay nor count as staged:
    // the installer would copy it over the game's whole copy.
    RemoveStagedFile(destination);
    state_.updateError = true;
    return TStaging::kNotSaved;
  }
  rec.state = TFileState::Staged;
  return TStaging::kStaged;
}

void UpdateRun::UnpackDownload(int slot) {
  TFinishedDownload finished;
  if (CollectDownload(slot, finished)) UnpackCollected(finished);
}

}  // namespace vellumtide
