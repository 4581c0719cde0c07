/*
 * Compresses one piece of a larger buffer at a time and supplies what is needed to join the pieces
 * into a zlib stream. A caller asks for the number of pieces, deflates each with DeflateChunk in
 * whatever order, then writes header, pieces in index order and trailer. The trailer's checksum
 * comes from folding the pieces' checksums together in that same order with CombineAdler.
 */
#include "tools/publish/chunked_deflate.h"

#include <zlib.h>

#include <algorithm>

#include "codec/zlib_buffer.h"

namespace vellumtide::publish {

namespace {

constexpr std::size_t kWindow = 32768;

// Owns a raw deflate stream.
class RawDeflater {
 public:
  explicit RawDeflater(int level) {
    // Negative window bits select raw deflate with a 32 KiB window: no header or checksum per
    // piece, which would break the joined stream.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw EPackError("deflate initialisation failed");
    }
  }
  ~RawDeflater() { deflateEnd(&stream_); }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

std::size_t DeflateChunkCount(std::size_t size) {
  // Rounds up: 1048576 bytes make 1 piece, 1048577 make 2.
  return std::max<std::size_t>(
      1, (size + kDeflateChunkSize - 1) / kDeflateChunkSize);
}

DeflatedChunk DeflateChunk(const std::uint8_t* data, std::size_t size,
                           std::size_t index, int level, std::string buffer) {
  const std::size_t begin = std::min(size, index * kDeflateChunkSize);
  const std::size_t end = std::min(size, begin + kDeflateChunkSize);
  // Also true for empty data, where begin, end and size are all 0, so its one piece finishes the
  // stream.
  const bool last = end == size;

  RawDeflater deflater(level);
  z_stream* z = deflater.get();
  if (begin > 0) {
    const std::size_t dictSize = std::min(begin, kWindow);
    // The inflater needs no dictionary, because it has just produced these same bytes from the
    // preceding pieces.
    if (deflateSetDictionary(z, data + begin - dictSize,
                             static_cast<uInt>(dictSize)) != Z_OK) {
      throw EPackError("deflate dictionary refused");
    }
  }

  DeflatedChunk out;
  out.bytes = std::move(buffer);
  out.bytes.clear();
  out.inputSize = end - begin;
  out.adler = static_cast<std::uint32_t>(
      adler32(1, data + begin, static_cast<uInt>(end - begin)));
  // The bound covers a finished stream; a sync flush adds at most 5 bytes.
  out.bytes.resize(deflateBound(z, static_cast<uLong>(end - begin)) + 16);
  z->next_in = const_cast<Bytef*>(data + begin);
  z->avail_in = static_cast<uInt>(end - begin);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t produced = 0;
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(out.bytes.data() + produced);
    z->avail_out = static_cast<uInt>(out.bytes.size() - produced);
    const int rc = deflate(z, flush);
    produced = out.bytes.size() - z->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EPackError("deflate failed");
    // A sync flush is complete once deflate leaves room in the output.
    if (!last && z->avail_in == 0 && z->avail_out > 0) break;
    // Output ran out, so the buffer doubles and deflate continues after the bytes produced so far.
    out.bytes.resize(out.bytes.size() * 2);
  }
  out.bytes.resize(produced);
  return out;
}

std::uint32_t CombineAdler(std::uint32_t first, const DeflatedChunk& second) {
  return static_cast<std::uint32_t>(adler32_combine(
      first, second.adler, static_cast<z_off_t>(second.inputSize)));
}

std::string ZlibHeader(int level) {
  // FLEVEL as zlib sets it: 0 fastest, 1 fast, 2 default, 3 best.
  const unsigned levelFlags = level < 2    ? 0
                              : level < 6  ? 1
                              : level == 6 ? 2
                                           : 3;
  unsigned header = (0x78u << 8) | (levelFlags << 6);
  // Makes the header a multiple of 31, as zlib demands. Level 6: 0x7880 is 30848, remainder 3, so
  // 28 is added and gives 0x789C.
  header += 31 - header % 31;
  return {static_cast<char>(header >> 8), static_cast<char>(header & 0xFF)};
}

std::string ZlibTrailer(std::uint32_t adler) {
  return {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
          static_cast<char>(adler >> 8), static_cast<char>(adler)};
}

}  // namespace vellumtide::publish
