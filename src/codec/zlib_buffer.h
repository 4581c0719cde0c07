// Inflating a zlib stream held in memory into a buffer of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/exceptions.h"

namespace vellumtide {

class EPackError : public Exception {
 public:
  using Exception::Exception;
};
class EUnpackError : public EPackError {
 public:
  using EPackError::EPackError;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A malloc'ed output buffer, released with free.
using ZBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// How much the output grows each time inflating runs out of room: inBytes
// rounded up to a multiple of 256 (1 -> 256, 256 -> 256, 257 -> 512).
std::int64_t DecompressGrowthStep(std::int32_t inBytes);

// Inflates inBytes of inBuf. outEstimate is the expected output size (0 for
// none). On success outBuf holds exactly outBytes inflated bytes. On failure
// raises EUnpackError ("data error", "buffer error", ...) and leaves outBuf
// empty and outBytes 0. A negative inBytes raises "stream error"; a negative
// outEstimate counts as none; output beyond 2^31-1 bytes raises
// "insufficient memory". Running out of memory raises std::bad_alloc.
void DecompressBuffer(const void* inBuf, std::int32_t inBytes, ZBuffer& outBuf,
                      std::int32_t& outBytes, std::int32_t outEstimate);

// As DecompressBuffer, for output that may be at most maxBytes long: the
// buffer is allocated once, maxBytes + 1 bytes, and inflating stops as soon
// as the output would pass maxBytes, so a stream that claims little and
// inflates to much costs no more than that. Gives false, with outBuf empty
// and outBytes 0, when it would have passed it. A negative maxBytes counts
// as 0.
bool DecompressBufferAtMost(const void* inBuf, std::int32_t inBytes,
                            ZBuffer& outBuf, std::int32_t& outBytes,
                            std::int32_t maxBytes);

}  // namespace vellumtide
