// What each kind of request the updater makes may cost: its longest body
// and how a trickle is ended. The program keeps the defaults; tests shorten
// the times.
#pragma once

#include <cstdint>

#include "format/update_format.h"
#include "net/http_requests.h"

namespace vellumtide {

// A body's average rate may not fall below 1 KiB/s once 30 s have passed:
// far below any line a player updates over, far above a trickle.
inline constexpr std::uint32_t kTrickleBytesPerSecond = 1024;
inline constexpr std::uint32_t kTrickleAfterMs = 30000;

struct TUpdateLimits {
  // "/getversion": a number and a few fields, within a minute in all (15 s,
  // and a read that waits is cut by the 30 s receive time-out).
  TTransferLimits versionAnswer{4096, 15000, 0, 0};
  // The file list: as long as 5000 entries can need (kMaxListBytes).
  TTransferLimits fileList{kMaxListBytes, 0, kTrickleBytesPerSecond,
                           kTrickleAfterMs};
  // A packed file, whose maxBody is its entry's packedSize.
  TTransferLimits packedFile{0, 0, kTrickleBytesPerSecond, kTrickleAfterMs};
  // The answer to a failure report, which nobody reads.
  TTransferLimits reportAnswer{4096, 15000, 0, 0};

  // packedFile for a packed file of the listed length.
  TTransferLimits PackedFileFor(std::int32_t packedSize) const;
  // The signature file: bounded in time as the list is, and in size by the
  // format's own limit.
  TTransferLimits SignatureFile() const;
  // A patch list: bounded in time as the list is, in size by its format.
  TTransferLimits PatchList() const;
};

}  // namespace vellumtide
