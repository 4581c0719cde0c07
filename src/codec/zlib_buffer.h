// Inflating a zlib stream held in memory into a buffer of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/exceptions.h"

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

// Inflates inBytes of inBuf. outEstimate is the expected output size (0 for
// none). On success outBuf holds exactly outBytes inflated bytes. On failure
// raises EUnpackError ("data error", "buffer error", ...) and leaves outBuf
// empty and outBytes 0.
void DecompressBuffer(const void* inBuf, std::int32_t inBytes, ZBuffer& outBuf,
                      std::int32_t& outBytes, std::int32_t outEstimate);
