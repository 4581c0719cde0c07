#include "app/request_limits.h"

#include "format/update_format.h"

namespace vellumtide {

namespace {

// A body's average rate may not fall below 1 KiB/s once 30 s have passed:
// far below any line a player updates over, far above a trickle.
constexpr std::uint32_t kMinBytesPerSecond = 1024;
constexpr std::uint32_t kMinRateAfterMs = 30000;

}  // namespace

// 15 s, and a read that waits is cut by the 30 s receive time-out: under a
// minute in all.
TTransferLimits VersionAnswerLimits{4096, 15000, 0, 0};
TTransferLimits FileListLimits{kMaxListBytes, 0, kMinBytesPerSecond,
                               kMinRateAfterMs};
TTransferLimits PackedFileLimits{0, 0, kMinBytesPerSecond, kMinRateAfterMs};
TTransferLimits ReportAnswerLimits{4096, 15000, 0, 0};

TTransferLimits PackedFileLimitsFor(std::int32_t packedSize) {
  TTransferLimits limits = PackedFileLimits;
  limits.maxBody = packedSize < 0 ? 0 : packedSize;
  return limits;
}

}  // namespace vellumtide
