// DecompressBuffer on any packed file: the header's length (its low 20 bits)
// as the estimate, the rest from byte 12 as the stream. It must give exactly
// what a plain inflate with unlimited room gives, or fail exactly when that
// fails, leaving nothing allocated.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/zlib_buffer.h"
#include "fuzz_entry.h"
#include "lib/library.h"

namespace vellumtide {

namespace {

// true and the bytes when the stream inflates to its end.
bool ReferenceInflate(const std::uint8_t* in, std::size_t size,
                      std::string& out) {
  z_stream strm{};
  if (inflateInit(&strm) != Z_OK) std::abort();
  strm.next_in = const_cast<Bytef*>(in);
  strm.avail_in = static_cast<uInt>(size);
  char chunk[65536];
  int result = Z_OK;
  do {
    strm.next_out = reinterpret_cast<Bytef*>(chunk);
    strm.avail_out = sizeof chunk;
    result = inflate(&strm, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - strm.avail_out);
  } while (result == Z_OK && (strm.avail_out == 0 || strm.avail_in > 0));
  inflateEnd(&strm);
  return result == Z_STREAM_END;
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::uint32_t header = 0;
  for (int i = 3; i >= 0; --i) header = (header << 8) | data[i];
  // The estimate is allocated before inflating; up to 1 MiB it still falls
  // on both sides of every stream here, and larger ones would only slow the
  // search down (the unit tests take the largest the unpacker lets through).
  const auto estimate = static_cast<std::int32_t>(header & 0xFFFFFu);
  const std::uint8_t* stream = data + 12;
  const auto streamSize = static_cast<std::int32_t>(size - 12);

  std::string expected;
  const bool ok = ReferenceInflate(stream, size - 12, expected);

  ZBuffer out;
  std::int32_t outBytes = -1;
  try {
    DecompressBuffer(stream, streamSize, out, outBytes, estimate);
  } catch (const EUnpackError&) {
    Require(!ok);
    Require(out == nullptr && outBytes == 0);
    return 0;
  }
  Require(ok);
  Require(outBytes == static_cast<std::int32_t>(expected.size()));
  Require(expected.compare(0, expected.size(),
                           reinterpret_cast<const char*>(out.get()),
                           static_cast<std::size_t>(outBytes)) == 0);
  return 0;
}

}  // namespace vellumtide
