#include "engine/unpack_download.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "codec/patch_codec.h"
#include "codec/zlib_buffer.h"
#include "engine/file_list.h"
#include "engine/staged_check.h"
#include "engine/update_run.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "trust/sha256.h"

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
  // A download started before a Retry belongs to the entry it was started
  // for; a new list may have put another file at that number.
  const std::int32_t index = t.slotFile[slot];
  const bool listed = index >= 1 && index <= t.fileCount &&
                      t.files[index - 1].name == t.slotName[slot];
  if (status == TRequestStatus::kFailed) {
    if (listed && patches_.entry(t.files[index - 1].patch) != nullptr) {
      PatchFailed(t.files[index - 1], "its download failed");
    } else {
      state_.updateError = true;
    }
    return false;
  }
  if (!listed) {
    LogMessage("Dropped download of " + t.slotName[slot] +
               ": not in the list any more");
    return false;
  }
  TFileRec& rec = t.files[index - 1];

  if (static_cast<std::int64_t>(body.size()) != DownloadBytes(rec)) {
    if (patches_.entry(rec.patch) != nullptr) {
      PatchFailed(rec, "it is not of the listed length");
      return false;
    }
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

void UpdateRun::PatchFailed(TFileRec& rec, const std::string& why) {
  ForceLogMessage("Patch of " + rec.name + " not used: " + why +
                  "; downloading the whole file");
  rec.patch = -1;
  rec.state = TFileState::NeedsDownload;
}

std::string UpdateRun::ApplyPatchDownload(const TFileRec& rec,
                                          const std::string& body) {
  const PatchEntry* found = patches_.entry(rec.patch);
  if (found == nullptr) return "the patch list changed";
  const PatchEntry& patch = *found;
  if (Sha256Hex(Sha256(body.data(), body.size())) != patch.patchSha256) {
    return "the patch is not the one listed";
  }
  const std::string local = LocalName(rec.name);
  std::string source;
  try {
    if (GetFileLength(local) != patch.sourceSize) {
      return "the local file changed";
    }
    source.resize(static_cast<std::size_t>(patch.sourceSize));
    ReadFilePart(local, source.data(), 0,
                 static_cast<std::int32_t>(source.size()));
  } catch (const std::exception& e) {
    return std::string("the local file cannot be read: ") + e.what();
  }
  if (Sha256Hex(Sha256(source.data(), source.size())) != patch.sourceSha256) {
    return "the local file changed";
  }
  if (rec.size < 0 || patch.resultSize != rec.size) {
    return "it makes another size than the list's";
  }
  InflateBlock& block = unpackBlock_.Ready();
  GrowInflateBlock(block, static_cast<std::size_t>(rec.size) + 1);
  const std::string error = ApplyPatch(source, body, block.data.get(),
                                       static_cast<std::size_t>(rec.size));
  if (!error.empty()) return "it does not apply: " + error;
  if (Sha256Hex(Sha256(block.data.get(), static_cast<std::size_t>(rec.size))) !=
      patch.resultSha256) {
    return "it makes another file than the one listed";
  }
  return "";
}

void UpdateRun::UnpackCollected(TFinishedDownload& finished) {
  std::string body = std::move(finished.body);
  TFileRec& rec = table_.files[finished.index - 1];
  finished.index = 0;
  const std::string destination =
      state_.stagingDir + PathDelim + LocalName(rec.name);

  if (patches_.entry(rec.patch) != nullptr) {
    LogMessage("Patching " + destination + ", size: " +
               std::to_string(body.size()) + " -> " + std::to_string(rec.size));
    std::string why = ApplyPatchDownload(rec, body);
    std::string().swap(body);
    const InflateBlock& block = unpackBlock_.Ready();
    if (why.empty()) {
      try {
        const TStaging staging =
            StageUnpacked(rec, destination, true, block.data.get(), rec.size);
        if (staging == TStaging::kStaged) {
          patchedBytes_ += DownloadBytes(rec);
          patchedWholeBytes_ += rec.packedSize;
        }
        // A file that could not be saved is the run's error, as for a
        // whole file.
        if (staging != TStaging::kRefused) return;
        why = "its result is refused";
      } catch (const EUnpackError& e) {
        why = e.what();
      }
    }
    PatchFailed(rec, why);
    return;
  }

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
  if (StageUnpacked(rec, destination, within, block.data.get(), outBytes) ==
      TStaging::kRefused) {
    state_.updateError = true;
  }
}

UpdateRun::TStaging UpdateRun::StageUnpacked(TFileRec& rec,
                                             const std::string& destination,
                                             bool within,
                                             const std::uint8_t* out,
                                             std::int32_t outBytes) {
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
    SaveFile(destination, out, outBytes);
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
