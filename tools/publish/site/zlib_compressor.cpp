/*
 * Compresses blocks into zlib streams with one libdeflate compressor, which is allocated on
 * construction and used again for each call. The output buffer is first sized for the worst case
 * and then cut to what was written.
 */
#include "tools/publish/site/zlib_compressor.h"

#include <libdeflate.h>

#include "codec/zlib_buffer.h"

namespace vellumtide::publish {

void ZlibCompressor::Free::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

ZlibCompressor::ZlibCompressor(int level) {
  if (level < 0 || level > 9)
    throw EPackError("compression level out of range");
  compressor_.reset(libdeflate_alloc_compressor(level));
  if (!compressor_) throw EPackError("out of memory for the compressor");
}

std::size_t ZlibCompressor::Bound(std::size_t size) const {
  return libdeflate_zlib_compress_bound(compressor_.get(), size);
}

// buffer is taken by value: its old contents do not matter, and a caller can move in an earlier
// result to reuse its memory.
std::string ZlibCompressor::Compress(const std::uint8_t* data, std::size_t size,
                                     std::string buffer) {
  buffer.resize(Bound(size));
  const std::size_t written = libdeflate_zlib_compress(
      compressor_.get(), data, size, buffer.data(), buffer.size());
  // The bound holds for any input, so this means a broken library.
  if (written == 0) throw EPackError("compression failed");
  buffer.resize(written);
  return buffer;
}

// Holds both library version and level, because either can change the bytes produced for the same
// content.
std::string CompressorIdentity(int level) {
  return "libdeflate " LIBDEFLATE_VERSION_STRING " level " +
         std::to_string(level) + "\n";
}

}  // namespace vellumtide::publish
