// The whole packed file: a 12-byte header (the unpacked length, little
// endian, then bytes nobody reads) and a zlib stream. Takes every entry;
// its failure is the run's.
#include <cstdint>
#include <string>

#include "codec/zlib_buffer.h"
#include "engine/fetch_table.h"
#include "engine/staged_check.h"
#include "engine/unpack_download.h"
#include "format/update_format.h"
#include "lib/log.h"

namespace vellumtide {

namespace {

class WholeFile : public FetchStrategy {
 public:
  bool Takes(const TFileRec&, const FetchContext&) const override {
    return true;
  }
  std::string Url(const TFileRec& rec, const FetchContext& c) const override {
    return PackedFileURL(c.baseURL(), rec.name);
  }
  std::int64_t ExpectedBytes(const TFileRec& rec,
                             const FetchContext&) const override {
    return rec.packedSize;
  }
  TFetchOutcome Failed(TFileRec& rec, std::int64_t bodyLength,
                       FetchContext&) override {
    if (bodyLength >= 0) {
      ForceLogMessage(
          "ERROR: Packed size mismatch: " + std::to_string(bodyLength) +
          " <> " + std::to_string(rec.packedSize) + " for " + rec.name);
    }
    return TFetchOutcome::kRunError;
  }
  TFetchOutcome Produce(TFileRec& rec, std::string body,
                        FetchContext& c) override {
    const std::int32_t unpacked = PackedHeaderLength(body);
    const auto streamSize =
        static_cast<std::int32_t>(body.size() - kPackedHeaderSize);
    LogMessage("Unpacking " + c.Destination(rec) + ", size: " +
               std::to_string(streamSize) + " -> " + std::to_string(unpacked));

    // Nothing is written until the bytes are known to be the listed file.
    CheckHeaderAgainstList(rec, unpacked);
    std::int32_t outBytes = 0;
    InflateBlock& block = c.block().Ready();
    const bool within = DecompressIntoAtMost(
        body.data() + kPackedHeaderSize, streamSize, block, outBytes, unpacked);
    std::string().swap(body);
    return c.Stage(rec, within, block.data.get(), outBytes) == TStaging::kStaged
               ? TFetchOutcome::kStaged
               : TFetchOutcome::kRunError;
  }
};

}  // namespace

std::unique_ptr<FetchStrategy> WholeFileFetch() {
  return std::make_unique<WholeFile>();
}

}  // namespace vellumtide
