/*
 * Builds a packed file in memory: a fixed header that states the unpacked length, followed by the
 * compressed content. Numbers are written by shifting, so the result does not depend on the host's
 * byte order.
 */
#include "tools/publish/site/packed_file.h"

#include "codec/zlib_buffer.h"
#include "tools/publish/site/zlib_compressor.h"

namespace vellumtide::publish {

namespace {

void PutLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

// For 256 the 12 bytes are 00 01 00 00, "VTPK", 01 00 00 00.
std::string PackedHeader(std::uint32_t unpackedSize) {
  std::string header;
  PutLittleEndian(header, unpackedSize);
  header += "VTPK";
  PutLittleEndian(header, kPackedFormatVersion);
  return header;
}

std::string PackFile(const std::string& content, int level) {
  if (level < 0 || level > 9)
    throw EPackError("compression level out of range");
  // Must precede the cast to 32 bits below, which could cut a larger size short.
  if (content.size() >= static_cast<std::size_t>(kUnpackedLimit)) {
    throw EPackError("content too large for a packed file");
  }
  std::string packed = PackedHeader(static_cast<std::uint32_t>(content.size()));
  packed += ZlibCompressor(level).Compress(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return packed;
}

}  // namespace vellumtide::publish
