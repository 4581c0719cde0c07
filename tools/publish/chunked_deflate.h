// One zlib stream made of pieces that are deflated independently, so that a
// single large file keeps several cores busy. Each piece is raw deflate data
// primed with the 32 KiB that precede it, which keeps the ratio close to a
// single pass; all pieces but the last end with a sync flush on a byte
// boundary, so they join by plain concatenation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumtide::publish {

inline constexpr std::size_t kDeflateChunkSize = std::size_t{1} << 20;

// Pieces for size bytes of data; at least 1, so empty data still gets the
// final block that ends the stream.
std::size_t DeflateChunkCount(std::size_t size);

struct DeflatedChunk {
  std::string bytes;        // raw deflate data
  std::uint32_t adler = 1;  // Adler-32 of the piece's input
  std::size_t inputSize = 0;
};

// Deflates piece `index` of data (size bytes) at level 0..9 into buffer,
// whose memory is reused (its content is not). Any thread. Raises EPackError
// when zlib fails.
DeflatedChunk DeflateChunk(const std::uint8_t* data, std::size_t size,
                           std::size_t index, int level,
                           std::string buffer = {});

// Adler-32 of a whole made of `first` followed by `second`.
std::uint32_t CombineAdler(std::uint32_t first, const DeflatedChunk& second);

// The two bytes in front of the pieces, as zlib writes them for level with a
// 32 KiB window, and the four after them.
std::string ZlibHeader(int level);
std::string ZlibTrailer(std::uint32_t adler);

}  // namespace vellumtide::publish
