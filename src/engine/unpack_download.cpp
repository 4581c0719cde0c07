#include "engine/unpack_download.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "codec/zlib_buffer.h"
#include "engine/file_list.h"
#include "engine/staged_check.h"
#include "engine/update_run.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

std::int32_t ReadInt32LE(const std::string& bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

void RemoveStagedFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(
          std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
}

bool UpdateRun::CollectDownload(int slot, TFinishedDownload& finished) {
  TFileTable& t = table_;
  std::int32_t& request = t.slotRequest[slot];
  if (request == 0) return false;

  std::string body;
  const TRequestStatus status = requests_.GetRequestResult(request, body);
  if (status == TRequestStatus::kReceiving) {
    const std::int32_t received = requests_.GetRequestProgress(request);
    if (received >= 0) t.downloadedSize += received;
    return false;
  }
  if (!IsFinal(status)) return false;

  // The request service has forgotten it: the slot must not keep it.
  request = 0;
  if (status == TRequestStatus::kFailed) {
    state_.updateError = true;
    return false;
  }

  // A download started before a Retry belongs to the entry it was started
  // for; a new list may have put another file at that number.
  const std::int32_t index = t.slotFile[slot];
  if (index < 1 || index > t.fileCount ||
      t.files[index - 1].name != t.slotName[slot]) {
    LogMessage("Dropped download of " + t.slotName[slot] +
               ": not in the list any more");
    return false;
  }
  TFileRec& rec = t.files[index - 1];

  if (static_cast<std::int64_t>(body.size()) != rec.packedSize) {
    ForceLogMessage(
        "ERROR: Packed size mismatch: " + std::to_string(body.size()) + " <> " +
        std::to_string(rec.packedSize) + " for " + rec.name);
    state_.updateError = true;
    return false;
  }
  // Still on its way until unpacked: a list re-read by a Retry may have
  // found it missing, and it must not be fetched again.
  rec.state = TFileState::Downloading;
  finished.index = index;
  finished.body = std::move(body);
  return true;
}

void UpdateRun::UnpackCollected(TFinishedDownload& finished) {
  std::string body = std::move(finished.body);
  TFileRec& rec = table_.files[finished.index - 1];
  finished.index = 0;
  const std::string destination =
      state_.stagingDir + PathDelim + LocalName(rec.name);

  VT_ASSERT(body.size() >= kPackedHeaderSize);
  const std::int32_t unpacked = ReadInt32LE(body);
  VT_ASSERT(unpacked >= 0 && unpacked < kUnpackedLimit);
  const auto streamSize =
      static_cast<std::int32_t>(body.size() - kPackedHeaderSize);
  LogMessage("Unpacking " + destination + ", size: " +
             std::to_string(streamSize) + " -> " + std::to_string(unpacked));

  // Nothing is written until the bytes are known to be the listed file.
  CheckHeaderAgainstList(rec, unpacked);
  std::int32_t outBytes = 0;
  InflateBlock& block = unpackBlock_.Ready();
  const bool within = DecompressIntoAtMost(
      body.data() + kPackedHeaderSize, streamSize, block, outBytes, unpacked);
  std::string().swap(body);
  const std::uint8_t* out = block.data.get();
  // With a signed list the signed digest speaks first: it is the check an
  // attacker cannot match, so its reason is the one to log.
  const std::string refusal = signed_.SignedDownloadRefusal(
      rec.name, out, static_cast<std::size_t>(outBytes));
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Download refused: " + refusal);
    state_.updateError = true;
    return;
  }
  CheckUnpackedAgainstList(rec, within, out, outBytes);

  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(destination).parent_path(), ec);
  if (ec) ForceLogMessage("ERROR! Can't create dir for " + destination);
  try {
    SaveFile(destination, out, outBytes);
  } catch (const std::exception&) {
    ForceLogMessage("ERROR! Failed to save file to " + destination);
    // A file cut off by a full disk must neither stay nor count as staged:
    // the installer would copy it over the game's whole copy.
    RemoveStagedFile(destination);
    state_.updateError = true;
    return;
  }
  rec.state = TFileState::Staged;
}

void UpdateRun::UnpackDownload(int slot) {
  TFinishedDownload finished;
  if (CollectDownload(slot, finished)) UnpackCollected(finished);
}

}  // namespace vellumtide
