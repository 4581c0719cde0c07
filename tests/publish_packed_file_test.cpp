// Packed files and the pieces they are deflated in, read back with the
// updater's own inflater.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "codec/zlib_buffer.h"
#include "tools/publish/chunked_deflate.h"
#include "tools/publish/packed_file.h"

namespace vellumtide {

using publish::kDeflateChunkSize;
using publish::PackFile;

namespace {

std::uint32_t HeaderLength(const std::string& packed) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i)
    n = n << 8 | static_cast<unsigned char>(packed[i]);
  return n;
}

std::string Unpack(const std::string& packed) {
  ZBuffer out;
  std::int32_t outBytes = 0;
  DecompressBuffer(packed.data() + kPackedHeaderSize,
                   static_cast<std::int32_t>(packed.size() - kPackedHeaderSize),
                   out, outBytes,
                   static_cast<std::int32_t>(HeaderLength(packed)));
  return std::string(reinterpret_cast<const char*>(out.get()),
                     static_cast<std::size_t>(outBytes));
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Words from a small vocabulary: compressible, with matches that reach back
// across piece boundaries.
std::string TextLike(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"vellum", "tide ", "sword\n",  "map;",
                                       "quest ", "0x7F ", "dragon, ", "ore "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += kWords[rng() % 8];
  s.resize(size);
  return s;
}

TEST(PackedFileTest, HeaderHoldsLengthTagAndVersion) {
  const std::string packed = PackFile("hello, world");
  ASSERT_GT(packed.size(), kPackedHeaderSize);
  EXPECT_EQ(HeaderLength(packed), 12u);
  EXPECT_EQ(packed.substr(4, 4), "VTPK");
  EXPECT_EQ(packed.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
  // A zlib stream with the default window and a valid header check.
  const auto cmf = static_cast<unsigned char>(packed[12]);
  const auto flg = static_cast<unsigned char>(packed[13]);
  EXPECT_EQ(cmf, 0x78);
  EXPECT_EQ((cmf * 256 + flg) % 31, 0);
}

TEST(PackedFileTest, RoundTripsThroughTheUpdatersInflater) {
  struct Case {
    const char* what;
    std::string content;
    int level;
  };
  const std::size_t piece = kDeflateChunkSize;
  const Case cases[] = {
      {"empty", "", 6},
      {"one byte", "x", 6},
      {"text, one piece", TextLike(100000, 1), 6},
      {"text, exactly one piece", TextLike(piece, 2), 6},
      {"text, one byte past a piece", TextLike(piece + 1, 3), 6},
      {"text, several pieces", TextLike(3 * piece + 777, 4), 6},
      {"random, several pieces", RandomBytes(2 * piece + 5, 5), 6},
      {"stored (level 0)", TextLike(piece + 100, 6), 0},
      {"fastest", TextLike(piece + 100, 7), 1},
      {"best", TextLike(piece + 100, 8), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packed = PackFile(c.content, c.level);
    EXPECT_EQ(HeaderLength(packed), c.content.size());
    EXPECT_EQ(Unpack(packed), c.content);
  }
}

TEST(PackedFileTest, PiecesCompressAboutAsWellAsOnePass) {
  const std::string text = TextLike(4 * kDeflateChunkSize, 9);
  uLongf oneSize = compressBound(static_cast<uLong>(text.size()));
  std::string one(oneSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &oneSize,
                      reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), 6),
            Z_OK);
  const std::size_t pieces = PackFile(text).size() - kPackedHeaderSize;
  // Splitting into pieces must not cost a noticeable share of the ratio.
  EXPECT_LE(pieces, oneSize + oneSize / 100 + 64);
}

TEST(PackedFileTest, RefusesWhatTheUpdaterCannotTake) {
  EXPECT_THROW(PackFile("x", 10), EPackError);
  EXPECT_THROW(PackFile("x", -1), EPackError);
}

}  // namespace
}  // namespace vellumtide
