// Packed files, read back with the updater's own inflater and with plain
// zlib.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/zlib_buffer.h"
#include "tools/publish/site/packed_file.h"

namespace vellumtide {

using publish::PackFile;

namespace {

// Builds the length from bytes 3 down to 0, so the first byte is the lowest: 0C 00 00 00 gives 12.
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The string must hold at least four bytes.
std::uint32_t HeaderLength(const std::string& packed) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i)
    n = n << 8 | static_cast<unsigned char>(packed[i]);
  return n;
}

// The result is cut to the byte count the inflater reports, not to the header's length, so a
// stream that yields fewer bytes shows up when compared with the content.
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

// The header's length sizes the output buffer, so a length that is too small makes uncompress2
// fail. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string PlainUncompress(const std::string& packed) {
  std::string out(HeaderLength(packed), '\0');
  uLongf outSize = static_cast<uLongf>(out.size());
  uLong inSize = static_cast<uLong>(packed.size() - kPackedHeaderSize);
  EXPECT_EQ(uncompress2(reinterpret_cast<Bytef*>(out.data()), &outSize,
                        reinterpret_cast<const Bytef*>(packed.data() +
                                                       kPackedHeaderSize),
                        &inSize),
            Z_OK);
  // uncompress2 changes inSize to the input bytes it consumed; a smaller number means something
  // follows the stream.
  EXPECT_EQ(inSize, packed.size() - kPackedHeaderSize) << "bytes after it";
  out.resize(outSize);
  return out;
}

std::string ZlibCompress2(const std::string& content, int level) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uLong>(content.size()), level),
            Z_OK);
  out.resize(size);
  return out;
}

// mt19937's sequence is fixed by the standard, so a seed gives the same bytes on every run. Such
// bytes hardly compress, which brings out the encoder's overhead.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Words from a small vocabulary: highly compressible.
std::string TextLike(std::size_t size, unsigned seed) {
  // The modulus in the loop below must match the number of words here.
  static const char* const kWords[] = {"vellum", "tide ", "sword\n",  "map;",
                                       "quest ", "0x7F ", "dragon, ", "ore "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += kWords[rng() % 8];
  s.resize(size);
  return s;
}

// Prose-like: a thousand words, the common ones far more frequent, in lines.
std::string WordText(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words(1024);
  for (std::string& w : words) {
    for (std::size_t i = 2 + rng() % 9; i > 0; --i)
      w += static_cast<char>('a' + rng() % 26);
  }
  std::string s;
  while (s.size() < size) {
    const std::size_t a = rng() % 1024;
    // The product of two draws favours low indexes: 512 and 512 give 256, and the highest
    // possible, 1023 and 1023, gives 1022.
    s += words[a * (rng() % 1024) / 1024];
    s += rng() % 12 == 0 ? '\n' : ' ';
  }
  s.resize(size);
  return s;
}

TEST(PackedFileTest, HeaderHoldsLengthTagAndVersion) {
  const std::string packed = PackFile("hello, world");
  ASSERT_GT(packed.size(), kPackedHeaderSize);
  EXPECT_EQ(HeaderLength(packed), 12u);
  EXPECT_EQ(packed.substr(4, 4), "VTPK");
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the first byte.
  EXPECT_EQ(packed.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
  // A zlib stream with the default window and a valid header check.
  const auto cmf = static_cast<unsigned char>(packed[12]);
  const auto flg = static_cast<unsigned char>(packed[13]);
  EXPECT_EQ(cmf, 0x78);
  // For example 0x78 0x9C is 120 * 256 + 156 = 30876, which is 31 * 996.
  EXPECT_EQ((cmf * 256 + flg) % 31, 0);
}

TEST(PackedFileTest, RoundTripsThroughTheUpdatersInflaterAndPlainZlib) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Kind {
    const char* what;
    std::string content;
  };
  // A stored block's length field has 16 bits and ends at 65535, so 65536 random bytes need a
  // second block.
  const Kind kinds[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", TextLike(100000, 1)},
      {"random", RandomBytes(70000, 2)},
      // Past libdeflate's block and stored-block sizes, and a 64 KiB edge.
      {"large text", TextLike(5 * kMiB + 777, 3)},
      {"large random", RandomBytes(3 * kMiB + 5, 4)},
      {"one stored block and a byte", RandomBytes(65536, 5)},
  };
  for (const int level : {0, 1, 6, 9}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.what) + ", level " + std::to_string(level));
      const std::string packed = PackFile(k.content, level);
      EXPECT_EQ(HeaderLength(packed), k.content.size());
      EXPECT_EQ(Unpack(packed), k.content);
      EXPECT_EQ(PlainUncompress(packed), k.content);
    }
  }
}

// The level keeps its zlib meaning: about zlib's size at the same level on
// prose-like text, and higher levels never larger.
TEST(PackedFileTest, CompressesAboutAsWellAsZlibAtTheSameLevel) {
  const std::string text = WordText(4 << 20, 9);
  // The largest value lets the first level pass; the levels must stay in ascending order for the
  // comparison below to mean anything.
  std::size_t previous = SIZE_MAX;
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::size_t ours = PackFile(text, level).size() - kPackedHeaderSize;
    const std::size_t zlib = ZlibCompress2(text, level).size();
    EXPECT_LE(ours, zlib + zlib / 100);
    EXPECT_LE(ours, previous);
    previous = ours;
  }
  // Level 0 stores: a little more than the content, never deflated.
  const std::string stored = PackFile(text, 0);
  EXPECT_GT(stored.size(), text.size() + kPackedHeaderSize);
  // Each stored block costs 5 bytes. With full blocks, 4 MiB takes 65 of them, 325 bytes, well
  // inside the 4258 allowed here.
  EXPECT_LT(stored.size(), text.size() + text.size() / 1000 + 64);
}

// The updater refuses a list whose packed size passes MaxPackedSize: no
// encoder a studio may use, at any setting, may pack past it.
TEST(PackedFileTest, NoEncoderPacksPastTheListBound) {
  const std::size_t sizes[] = {0, 1, 200, 4999, 5001, 65536, 1 << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto bound = MaxPackedSize(static_cast<std::int64_t>(size));
    for (int level = 0; level <= 12; ++level) {
      // The deleter frees the compressor on each pass, also when the assertion below leaves the
      // test early.
      const std::unique_ptr<libdeflate_compressor,
                            decltype(&libdeflate_free_compressor)>
          c(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
      ASSERT_NE(c, nullptr);
      EXPECT_LE(
          kPackedHeaderSize + libdeflate_zlib_compress_bound(c.get(), size),
          static_cast<std::size_t>(bound))
          << "libdeflate level " << level;
    }
    const std::string random = RandomBytes(size, 6);
    for (const int level : {0, 1, 6, 9}) {
      EXPECT_LE(static_cast<std::int64_t>(PackFile(random, level).size()),
                bound);
    }
    // zlib's smallest window and memory, stored or fixed-code blocks.
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
      for (const int level : {0, 1, 9}) {
        z_stream z{};
        // The little memory makes zlib end blocks sooner, and each block adds overhead.
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 9, 1, strategy), Z_OK);
        // deflateBound depends on the stream's settings, so it comes after deflateInit2. A buffer
        // of this size lets one deflate call with Z_FINISH reach the end.
        const uLong zlibBound = deflateBound(&z, static_cast<uLong>(size));
        std::string out(zlibBound, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(random.data()));
        z.avail_in = static_cast<uInt>(size);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        EXPECT_LE(static_cast<std::int64_t>(kPackedHeaderSize + z.total_out),
                  bound)
            << "zlib level " << level << " strategy " << strategy;
        EXPECT_LE(static_cast<std::int64_t>(kPackedHeaderSize + zlibBound),
                  bound);
        // The checks since deflateInit2 are EXPECT, so a failing one still gets here and the
        // stream's memory is released.
        deflateEnd(&z);
      }
    }
  }
}

// Both levels mean something to a library: libdeflate goes up to 12, and -1 is zlib's default.
// PackFile must still throw for them.
TEST(PackedFileTest, RefusesWhatTheUpdaterCannotTake) {
  EXPECT_THROW(PackFile("x", 10), EPackError);
  EXPECT_THROW(PackFile("x", -1), EPackError);
}

}  // namespace
}  // namespace vellumtide
