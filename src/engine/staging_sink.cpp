/*
 * Turns a packed download, arriving in chunks of any size, into a file on disk. Write reads the
 * header and inflates the rest, and Output counts, hashes and saves the result under a temporary
 * name. Failures are kept in members while Write goes on returning true, so the outcome is judged
 * after the stream has ended. Commit then renames the file into place; without a successful Commit
 * the destructor removes it.
 */
#include "engine/staging_sink.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "format/update_format.h"

namespace vellumtide {

std::string PartialPath(const std::string& destination) {
  const std::filesystem::path path(destination);
  // Kept in the destination's own folder so that Commit renames within one directory: data/map.bin
  // is written as data/.map.bin.vellumtide-part.
  return (path.parent_path() /
          ("." + path.filename().string() + ".vellumtide-part"))
      .string();
}

StagingSink::StagingSink(const TFileRec& rec, std::string destination,
                         bool sha256)
    : rec_(rec),
      destination_(std::move(destination)),
      partial_(PartialPath(destination_)) {
  if (sha256) sha256_ = std::make_unique<Sha256Stream>();
}

StagingSink::~StagingSink() {
  // Closed before the removal, since Windows does not delete a file this process still holds open.
  CloseFile();
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(partial_, ec);
  }
}

void StagingSink::CloseFile() {
  if (file_ == nullptr) return;
  // fclose writes out the last buffered bytes, so a full disk may show only here.
  if (std::fclose(file_) != 0) saveFailed_ = true;
  file_ = nullptr;
}

bool StagingSink::Write(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The header's first four bytes are the unpacked length; the next eight
  // are not read.
  while (size > 0 &&
         bodyBytes_ < static_cast<std::int64_t>(kPackedHeaderSize)) {
    if (bodyBytes_ < 4) header_[bodyBytes_] = *bytes;
    ++bodyBytes_;
    ++bytes;
    --size;
    if (bodyBytes_ == 4) {
      std::uint32_t value = 0;
      // Little-endian: the bytes 10 27 00 00 give 0x2710, a length of 10000.
      for (int i = 3; i >= 0; --i) value = (value << 8) | header_[i];
      headerLength_ = static_cast<std::int32_t>(value);
    }
  }
  bodyBytes_ += static_cast<std::int64_t>(size);
  // Nothing is inflated for a header out of range or not the list's size,
  // and nothing more once the stream failed or went past the list's size.
  if (size == 0 || !headerLength_ || *headerLength_ != rec_.size ||
      !inflateError_.empty() || !within_) {
    return true;
  }
  try {
    if (!inflater_) inflater_ = std::make_unique<InflateChunks>();
    inflater_->Feed(bytes, size,
                    [this](const std::uint8_t* out, std::size_t count) {
                      Output(out, count);
                    });
  } catch (const std::exception& e) {
    inflateError_ = e.what();
    // A non-empty text is also the mark of failure that stops further inflating, so an exception
    // without a message needs one.
    if (inflateError_.empty()) inflateError_ = "stream error";
  }
  return true;
}

void StagingSink::Output(const std::uint8_t* data, std::size_t size) {
  if (!within_) return;
  // A chunk that would cross the listed size is dropped whole: at size 100 with 90 bytes out, 20
  // more leave outBytes_ at 90.
  if (outBytes_ + static_cast<std::int64_t>(size) > rec_.size) {
    within_ = false;
    return;
  }
  outBytes_ += static_cast<std::int64_t>(size);
  md5_.Add(data, size);
  if (sha256_) sha256_->Add(data, size);
  // Tested after the hashing, so the digests still cover the content when the disk fails.
  if (saveFailed_) return;
  if (file_ == nullptr) {
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(destination_).parent_path(), ec);
    if (ec) dirFailed_ = true;
    file_ = std::fopen(partial_.c_str(), "wb");
    if (file_ == nullptr) {
      saveFailed_ = true;
      return;
    }
  }
  if (std::fwrite(data, 1, size, file_) != size) saveFailed_ = true;
}

std::string StagingSink::Md5Hex() { return md5_.FinishHex(); }

Sha256Digest StagingSink::Sha256() {
  return sha256_ ? sha256_->Finish() : Sha256Digest{};
}

bool StagingSink::Commit() {
  if (file_ == nullptr && !saveFailed_) {
    // An empty file: nothing was output, so nothing opened it yet.
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(destination_).parent_path(), ec);
    if (ec) dirFailed_ = true;
    file_ = std::fopen(partial_.c_str(), "wb");
    if (file_ == nullptr) saveFailed_ = true;
  }
  // Closing can still set saveFailed_, so it comes before the test that allows the rename.
  CloseFile();
  std::error_code ec;
  if (!saveFailed_) std::filesystem::rename(partial_, destination_, ec);
  if (saveFailed_ || ec) {
    std::filesystem::remove(partial_, ec);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace vellumtide
