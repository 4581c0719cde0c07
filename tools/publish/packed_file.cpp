/*
 * Builds a packed file in memory: a header with the unpacked size, then one zlib stream joined
 * from separately deflated chunks. Chunks are appended in content order, and their checksums are
 * folded together in that same order for the trailer.
 */
#include "tools/publish/packed_file.h"

#include "codec/zlib_buffer.h"
#include "tools/publish/chunked_deflate.h"

namespace vellumtide::publish {

namespace {

// Lowest byte first, whatever the machine's own order: 0x01020304 is appended as 04 03 02 01.
void PutLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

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
  if (content.size() >= static_cast<std::size_t>(kUnpackedLimit)) {
    throw EPackError("content too large for a packed file");
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  std::string packed = PackedHeader(static_cast<std::uint32_t>(content.size()));
  packed += ZlibHeader(level);
  // 1 is the Adler-32 of empty input, the value to start combining from.
  std::uint32_t adler = 1;
  for (std::size_t i = 0; i < DeflateChunkCount(content.size()); ++i) {
    DeflatedChunk chunk = DeflateChunk(data, content.size(), i, level);
    adler = CombineAdler(adler, chunk);
    packed += chunk.bytes;
  }
  packed += ZlibTrailer(adler);
  return packed;
}

}  // namespace vellumtide::publish
