// Where a streamed download goes (the line-rate build setting): the packed
// body is inflated, digested (MD5, and SHA-256 for a signed update) and
// written piece by piece into a partial file beside its staged name, whose
// name begins with "." so that no install ever takes it. Only once every
// check of the whole file has passed is it renamed to its staged name;
// otherwise it is removed. Peak memory: one inflate window and one output
// chunk, whatever the file's size.
//
// Threads: Write on the transfer engine's thread; everything else on the main
// thread once the transfer has ended (the engine's final status orders them).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"
#include "engine/file_list.h"
#include "net/transfer_engine.h"
#include "trust/sha256.h"

namespace vellumtide {

// The partial file of a staged path: ".<name>.vellumtide-part" in its folder.
std::string PartialPath(const std::string& destination);

class StagingSink : public TransferSink {
 public:
  // rec: the list entry (copied); destination: its staged path; sha256: also
  // digest for a signed update.
  StagingSink(const TFileRec& rec, std::string destination, bool sha256);
  // Removes the partial file unless Commit renamed it.
  ~StagingSink() override;
  StagingSink(const StagingSink&) = delete;
  StagingSink& operator=(const StagingSink&) = delete;

  // Takes every byte (bounded by the engine's maxBody): what goes wrong is
  // kept for the checks, and the rest of the body only counted.
  bool Write(const char* data, std::size_t size) override;

  // What the body was, for the checks after it ended.
  std::int64_t bodyBytes() const { return bodyBytes_; }
  // The header's unpacked length; nullopt when the body was shorter than it.
  std::optional<std::int32_t> headerLength() const { return headerLength_; }
  // Why inflating failed ("" when it did not), and whether the stream ended.
  const std::string& inflateError() const { return inflateError_; }
  bool streamEnded() const {
    return inflater_ != nullptr && inflater_->ended();
  }
  // False once the output went past the listed size.
  bool within() const { return within_; }
  std::int64_t outBytes() const { return outBytes_; }
  std::string Md5Hex();
  Sha256Digest Sha256();
  // The staged file's folder could not be made / the partial file not
  // written whole.
  bool dirFailed() const { return dirFailed_; }
  bool saveFailed() const { return saveFailed_; }

  // Closes the partial file and renames it to the staged path; false (and
  // nothing left under either name) when that fails.
  bool Commit();

 private:
  void Output(const std::uint8_t* data, std::size_t size);
  void CloseFile();

  const TFileRec rec_;
  const std::string destination_;
  const std::string partial_;
  std::int64_t bodyBytes_ = 0;
  unsigned char header_[4] = {};
  std::optional<std::int32_t> headerLength_;
  std::unique_ptr<InflateChunks> inflater_;
  std::string inflateError_;
  bool within_ = true;
  std::int64_t outBytes_ = 0;
  Md5Stream md5_;
  std::unique_ptr<Sha256Stream> sha256_;
  std::FILE* file_ = nullptr;
  bool dirFailed_ = false;
  bool saveFailed_ = false;
  bool committed_ = false;
};

}  // namespace vellumtide
