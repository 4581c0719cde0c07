#include "app/unpack_download.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/file_list.h"
#include "app/signed_update.h"
#include "app/staged_check.h"
#include "app/update_state.h"
#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "net/http_requests.h"

namespace vellumtide {

namespace {

std::int32_t ReadInt32LE(const std::string& bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<std::int32_t>(value);
}

// The block that files are inflated into, kept from one file to the next
// while stage 3 runs (see InflateBlock). A new block has its pages written
// by a thread of its own while the downloads run, so that the tick that
// inflates into it does not pay for the first writes.
class UnpackBlock {
 public:
  UnpackBlock() = default;
  UnpackBlock(const UnpackBlock&) = delete;
  UnpackBlock& operator=(const UnpackBlock&) = delete;
  ~UnpackBlock() { Join(); }

  void Prepare(std::size_t bytes) {
    if (block_.capacity >= bytes) return;
    Join();
    try {
      GrowInflateBlock(block_, bytes);
      toucher_ = std::thread([data = block_.data.get(), bytes] {
        volatile std::uint8_t* pages = data;
        for (std::size_t at = 0; at < bytes; at += kPageBytes) pages[at] = 0;
      });
    } catch (const std::exception&) {
      // Only speed is lost: unpacking grows the block itself, and fails
      // there if memory really is short.
    }
  }
  InflateBlock& Ready() {
    Join();
    return block_;
  }
  void Release() {
    Join();
    block_ = InflateBlock();
  }

 private:
  // The smallest page size; on larger pages a few writes are spare.
  static constexpr std::size_t kPageBytes = 4096;

  void Join() {
    if (toucher_.joinable()) toucher_.join();
  }

  InflateBlock block_;
  std::thread toucher_;
};

UnpackBlock unpackBlock;

}  // namespace

void PrepareUnpackBlock(std::int32_t size) {
  if (size < 0 || size >= kUnpackedLimit) return;
  unpackBlock.Prepare(static_cast<std::size_t>(size) + 1);
}

void ReleaseUnpackBlock() { unpackBlock.Release(); }

void RemoveStagedFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(
          std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
}

bool CollectDownload(int slot, TFinishedDownload& finished) {
  std::int32_t& request = slotRequest[slot];
  if (request == 0) return false;

  std::string body;
  const std::int32_t status = GetRequestResult(request, body);
  if (status == kRequestReceiving) {
    const std::int32_t received = GetRequestProgress(request);
    if (received >= 0) downloadedSize += received;
    return false;
  }
  if (status != kRequestFailed && status != kRequestDone) return false;

  // The request service has forgotten it: the slot must not keep it.
  request = 0;
  if (status == kRequestFailed) {
    updateError = true;
    return false;
  }

  // A download started before a Retry belongs to the entry it was started
  // for; a new list may have put another file at that number.
  const std::int32_t index = slotFile[slot];
  if (index < 1 || index > fileCount ||
      files[index - 1].name != slotName[slot]) {
    LogMessage("Dropped download of " + slotName[slot] +
               ": not in the list any more");
    return false;
  }
  TFileRec& rec = files[index - 1];

  if (static_cast<std::int64_t>(body.size()) != rec.packedSize) {
    ForceLogMessage(
        "ERROR: Packed size mismatch: " + std::to_string(body.size()) + " <> " +
        std::to_string(rec.packedSize) + " for " + rec.name);
    updateError = true;
    return false;
  }
  // Still on its way until unpacked: a list re-read by a Retry may have
  // found it missing, and it must not be fetched again.
  rec.state = Downloading;
  finished.index = index;
  finished.body = std::move(body);
  return true;
}

void UnpackCollected(TFinishedDownload& finished) {
  std::string body = std::move(finished.body);
  TFileRec& rec = files[finished.index - 1];
  finished.index = 0;
  const std::string destination = stagingDir + PathDelim + LocalName(rec.name);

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
  InflateBlock& block = unpackBlock.Ready();
  const bool within = DecompressIntoAtMost(
      body.data() + kPackedHeaderSize, streamSize, block, outBytes, unpacked);
  std::string().swap(body);
  const std::uint8_t* out = block.data.get();
  // With a signed list the signed digest speaks first: it is the check an
  // attacker cannot match, so its reason is the one to log.
  const std::string refusal =
      SignedDownloadRefusal(rec.name, out, static_cast<std::size_t>(outBytes));
  if (!refusal.empty()) {
    ForceLogMessage("ERROR: Download refused: " + refusal);
    updateError = true;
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
    updateError = true;
    return;
  }
  rec.state = Staged;
}

void UnpackDownload(int slot) {
  TFinishedDownload finished;
  if (CollectDownload(slot, finished)) UnpackCollected(finished);
}

}  // namespace vellumtide
