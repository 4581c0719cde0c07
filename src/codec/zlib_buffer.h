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

// A malloc'ed block that bounded inflating writes into, kept from one stream
// to the next: where the first write to a fresh page is slow (about 10 us
// per 4 KiB on virtual machines), inflating a large file into pages written
// before runs several times faster than into new ones.
struct InflateBlock {
  ZBuffer data;
  std::size_t capacity = 0;
};

// Makes `block` at least `bytes` long: a smaller one is freed and replaced
// by a new one (its contents are not kept). Raises std::bad_alloc.
void GrowInflateBlock(InflateBlock& block, std::size_t bytes);

// As DecompressBuffer, for output that may be at most maxBytes long, into
// `block`, grown to maxBytes + 1 bytes when smaller (GrowInflateBlock).
// Inflating stops as soon as the output would pass maxBytes, so a stream that
// claims little and inflates to much costs no more than that. On true the
// output is the first outBytes bytes of block.data; on false (it would have
// passed the limit) and on an error outBytes is 0 and the block stays the
// caller's. A negative maxBytes counts as 0.
bool DecompressIntoAtMost(const void* inBuf, std::int32_t inBytes,
                          InflateBlock& block, std::int32_t& outBytes,
                          std::int32_t maxBytes);

// Inflates a zlib stream that arrives in pieces, into output handed out in
// pieces of at most kChunk bytes. One thread at a time. Errors raise
// EUnpackError with the texts DecompressBuffer uses; std::bad_alloc when
// zlib has no memory.
class InflateChunks {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;

  InflateChunks();
  ~InflateChunks();
  InflateChunks(const InflateChunks&) = delete;
  InflateChunks& operator=(const InflateChunks&) = delete;

  // Inflates size bytes at data, calling out(bytes, count) for each piece
  // of output. Input past the stream's end is ignored (ended() tells).
  template <typename Out>
  void Feed(const void* data, std::size_t size, Out&& out) {
    next_ = static_cast<const std::uint8_t*>(data);
    left_ = size;
    while (Step()) out(chunk_.get(), produced_);
  }
  // True once the stream's end has been inflated.
  bool ended() const { return ended_; }

 private:
  // Inflates into the chunk; true when it holds output to hand out.
  bool Step();

  struct State;
  std::unique_ptr<State> state_;
  ZBuffer chunk_;
  const std::uint8_t* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t produced_ = 0;
  bool pending_ = false;
  bool ended_ = false;
};

}  // namespace vellumtide
