// Whole-buffer zlib compression with libdeflate, which is faster than zlib at
// the same level and writes an ordinary zlib stream.
//
// Each file is compressed in one call: libdeflate can neither prime a
// window nor end a piece without a final block, so pieces compressed apart
// could not be joined into one stream without decoding each again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct libdeflate_compressor;

namespace vellumtide::publish {

// libdeflate's levels follow zlib's scale (0 stored, 1 fastest, 6 default,
// 9 slow); its extra levels 10 to 12 are never used, so --level keeps the
// meaning it has with zlib.
class ZlibCompressor {
 public:
  // Raises EPackError for a level outside 0..9 or when out of memory.
  explicit ZlibCompressor(int level);

  // The most bytes the stream of size bytes can take.
  std::size_t Bound(std::size_t size) const;
  // The zlib stream of size bytes at data, written into buffer, whose memory
  // is reused (its content is not). One thread at a time.
  std::string Compress(const std::uint8_t* data, std::size_t size,
                       std::string buffer = {});

 private:
  struct Free {
    void operator()(libdeflate_compressor* c) const;
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
};

// What besides the content decides a stream's bytes: the library, its
// version and the level. Streams of equal content under equal texts are
// equal byte for byte.
std::string CompressorIdentity(int level);

}  // namespace vellumtide::publish
