/*
 * Packs data with zlib itself, damages some of the streams, and checks what the decompression
 * functions make of them. Deflate and ZeroStream produce the streams, TextLike the repeatable
 * content, and Inflate and Output turn a result back into a string for comparison.
 * DecompressBuffer is tested with a size estimate that may be missing or wrong,
 * DecompressIntoAtMost with a reusable block and a hard limit. Broken streams raise EUnpackError
 * from both, while a stream that would pass the limit makes DecompressIntoAtMost return false.
 */
#include "codec/zlib_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vellumtide {
namespace {

// A zlib stream of data; with a dictionary the stream asks for it.
std::string Deflate(const std::string& data, int level = 6,
                    const std::string& dictionary = "") {
  z_stream strm{};
  EXPECT_EQ(deflateInit(&strm, level), Z_OK);
  if (!dictionary.empty()) {
    // zlib takes a preset dictionary for this format only before the first deflate call, so it has
    // to be set here, right after the initialisation.
    EXPECT_EQ(deflateSetDictionary(
                  &strm, reinterpret_cast<const Bytef*>(dictionary.data()),
                  static_cast<uInt>(dictionary.size())),
              Z_OK);
  }
  // The bound is asked for after the stream is set up, so it fits this level and dictionary. With
  // that much room a single deflate call with Z_FINISH reaches Z_STREAM_END and needs no loop.
  std::string out(deflateBound(&strm, data.size()), '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

std::string TextLike(std::size_t n) {
  static const char* const kWords[] = {"vellumtide ", "update ", "file ",
                                       "0123 ",       "list\n",  "game "};
  // A fixed seed and a plain modulo give the same text on every platform; the standard fixes the
  // output of mt19937 but not that of its distributions.
  std::mt19937 gen(7);
  std::string text;
  while (text.size() < n) text += kWords[gen() % 6];
  // The loop stops up to one word past n, so the text is cut to exactly n bytes and may end inside
  // a word.
  text.resize(n);
  return text;
}

std::int32_t Size(const std::string& s) {
  return static_cast<std::int32_t>(s.size());
}

// Unpacks a stream that is expected to be good. The buffer must be non-null even when the content
// is empty, which sets success apart from the errors below, where it ends up null. A count left at
// -1 would become an enormous length and make the string constructor throw.
std::string Inflate(const std::string& packed, std::int32_t estimate) {
  ZBuffer out;
  std::int32_t outBytes = -1;
  DecompressBuffer(packed.data(), Size(packed), out, outBytes, estimate);
  EXPECT_NE(out, nullptr);
  return std::string(reinterpret_cast<const char*>(out.get()), outBytes);
}

TEST(DecompressGrowthStep, RoundsInputUpToMultipleOf256) {
  // The last case shows why the step is 64 bits wide: 2147483647 rounds up to 2147483648, one more
  // than a 32-bit signed count can hold.
  const std::pair<std::int32_t, std::int64_t> cases[] = {
      {0, 0},
      {1, 256},
      {255, 256},
      {256, 256},
      {257, 512},
      {std::numeric_limits<std::int32_t>::max(), std::int64_t{1} << 31},
  };
  for (const auto& [in, step] : cases) {
    EXPECT_EQ(DecompressGrowthStep(in), step) << in;
  }
}

TEST(DecompressBuffer, ExactEstimateGivesTheBytes) {
  const std::string data = TextLike(300000);
  const std::string packed = Deflate(data);
  ZBuffer out;
  std::int32_t outBytes = 0;
  DecompressBuffer(packed.data(), Size(packed), out, outBytes, Size(data));
  // This has to be fatal, because memcmp below reads data.size() bytes from the buffer whatever
  // its real length is.
  ASSERT_EQ(outBytes, Size(data));
  EXPECT_EQ(std::memcmp(out.get(), data.data(), data.size()), 0);
}

// Each case inflates more than the first buffer holds, so the output grows
// by the growth step, many times for the highly compressible ones.
TEST(DecompressBuffer, GrowsWhenEstimateIsMissingOrShort) {
  // Random bytes do not compress, so their stream is slightly longer than the 70000 bytes it
  // holds, the opposite extreme to the zeros. With them the estimate of 69999 is short by a single
  // byte.
  std::mt19937 gen(3);
  std::string random(70000, '\0');
  for (auto& c : random) c = static_cast<char>(gen());
  struct Case {
    std::string data;
    std::int32_t estimate;
  };
  const Case cases[] = {
      {std::string(256 * 1024, '\0'), 0},
      {TextLike(1000000), 0},
      {TextLike(1000000), 1000},
      {random, 0},
      {random, 69999},
      {"x", 0},
  };
  for (const auto& c : cases) {
    const std::string packed = Deflate(c.data, 9);
    EXPECT_EQ(Inflate(packed, c.estimate), c.data)
        << c.data.size() << " bytes, estimate " << c.estimate;
  }
}

TEST(DecompressBuffer, TooLargeEstimateIsShrunkToTheRealSize) {
  const std::string data = TextLike(5000);
  const std::string packed = Deflate(data);
  ZBuffer out;
  std::int32_t outBytes = 0;
  // The estimate is 1048576 for a stream of 5000 bytes, so the reported count has to come from the
  // stream and not from the estimate.
  DecompressBuffer(packed.data(), Size(packed), out, outBytes, 1 << 20);
  ASSERT_EQ(outBytes, 5000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.get()), outBytes),
            data);
}

TEST(DecompressBuffer, EmptyContentGivesNoBytes) {
  const std::string packed = Deflate("");
  // No estimate, one that is too large and a negative one must all end in a count of 0 with a
  // non-null buffer, which Inflate checks.
  for (std::int32_t estimate : {0, 100, -5}) {
    EXPECT_EQ(Inflate(packed, estimate), "") << estimate;
  }
}

TEST(DecompressBuffer, NegativeEstimateCountsAsNone) {
  const std::string data = TextLike(20000);
  EXPECT_EQ(Inflate(Deflate(data), -1), data);
}

// A stream that must be refused, with the exact text the exception has to carry. The tests of
// DecompressIntoAtMost share this type and pass the estimate as their limit.
struct BadStream {
  const char* name;
  std::string packed;
  std::int32_t estimate;
  const char* message;
};

// Takes the stream by value, so the caller's good copy can serve for further cases. The position
// must lie inside the stream.
std::string Damaged(std::string packed, std::size_t at, char value) {
  packed[at] = value;
  return packed;
}

TEST(DecompressBuffer, BadStreamsRaiseAndLeaveNothing) {
  const std::string data = TextLike(100000);
  const std::string good = Deflate(data);
  const std::string tiny = Deflate("hello hello hello");
  // The last byte is the low byte of the Adler-32 checksum. Flipping one bit of it is certain to
  // change it, where a fixed value could happen to match; the data itself still inflates in full.
  const std::string trailer =
      Damaged(good, good.size() - 1, static_cast<char>(good.back() ^ 0x01));
  // Header byte 0x79 instead of 0x78 turns 0x789C into 0x799C, which is no multiple of 31 and so
  // fails zlib's header check. Cutting off the last 4 bytes removes just the checksum: the content
  // is complete, yet the stream never reaches its end and counts as truncated. A stream that asks
  // for a dictionary is a stream error, since the call has no way to supply one.
  const BadStream cases[] = {
      // Final block of the reserved type 3.
      {"damaged data", Damaged(good, 2, static_cast<char>(0xff)), Size(data),
       "data error"},
      {"wrong header", Damaged(good, 0, 0x79), Size(data), "data error"},
      {"wrong trailer", trailer, Size(data), "data error"},
      {"wrong trailer, no estimate", trailer, 0, "data error"},
      {"truncated", good.substr(0, good.size() - 4), Size(data),
       "buffer error"},
      {"truncated, no estimate", good.substr(0, good.size() / 2), 0,
       "buffer error"},
      {"header only", tiny.substr(0, 2), 0, "buffer error"},
      {"empty", "", 0, "buffer error"},
      {"empty with estimate", "", 100, "buffer error"},
      {"preset dictionary", Deflate(data, 6, "vellumtide update file"),
       Size(data), "stream error"},
      {"preset dictionary, no estimate",
       Deflate(data, 6, "vellumtide update file"), 0, "stream error"},
  };
  for (const auto& c : cases) {
    // The buffer and count start out filled, so the checks after the call prove that a failure
    // clears them; with empty starting values they would pass even if nothing was touched.
    ZBuffer out(static_cast<std::uint8_t*>(std::malloc(16)));
    std::int32_t outBytes = 16;
    try {
      DecompressBuffer(c.packed.data(), Size(c.packed), out, outBytes,
                       c.estimate);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EUnpackError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(outBytes, 0) << c.name;
  }
}

TEST(DecompressBuffer, EmptyInputMayBeANullPointer) {
  ZBuffer out;
  std::int32_t outBytes = 0;
  try {
    // zlib allows a null input pointer as long as the count is 0, so this must fail in the same
    // way as the empty string does.
    DecompressBuffer(nullptr, 0, out, outBytes, 0);
    ADD_FAILURE() << "no error";
  } catch (const EUnpackError& e) {
    EXPECT_STREQ(e.what(), "buffer error");
  }
  EXPECT_EQ(out, nullptr);
}

TEST(DecompressBuffer, NegativeInputCountIsAStreamError) {
  const std::string packed = Deflate("abc");
  ZBuffer out;
  std::int32_t outBytes = 0;
  try {
    // The count is the one wrong argument here. Converted to zlib's unsigned type, -1 would become
    // 4294967295 and let inflate read far beyond the packed bytes.
    DecompressBuffer(packed.data(), -1, out, outBytes, 3);
    ADD_FAILURE() << "no error";
  } catch (const EUnpackError& e) {
    EXPECT_STREQ(e.what(), "stream error");
  }
  EXPECT_EQ(out, nullptr);
}

TEST(DecompressBuffer, ErrorsArePackErrors) {
  ZBuffer out;
  std::int32_t outBytes = 0;
  // EXPECT_THROW also accepts derived types, so the two lines show that handlers for either base
  // class catch the error.
  EXPECT_THROW(DecompressBuffer("", 0, out, outBytes, 0), EPackError);
  EXPECT_THROW(DecompressBuffer("", 0, out, outBytes, 0), Exception);
}

// A complete zlib stream of `chunks` MiB of zeros, built from chunks packed
// once: after a full flush a chunk's packing no longer depends on what came
// before it.
std::string ZeroStream(int chunks) {
  const std::string zeros(1 << 20, '\0');
  // Level 1 output of zeros inflates several times faster than level 9's.
  z_stream strm{};
  EXPECT_EQ(deflateInit(&strm, 1), Z_OK);
  // Packs another MiB on the shared stream, so the order of the calls decides what each piece
  // contains: the first starts with the zlib header, the last ends with the final block and the
  // checksum. The 64 spare bytes leave room for the flush marker.
  auto pack = [&](int flush) {
    std::string out(deflateBound(&strm, zeros.size()) + 64, '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    strm.avail_in = static_cast<uInt>(zeros.size());
    strm.next_out = reinterpret_cast<Bytef*>(out.data());
    strm.avail_out = static_cast<uInt>(out.size());
    deflate(&strm, flush);
    // total_out would count the earlier pieces too; the space left in the buffer gives the length
    // of this piece alone.
    out.resize(out.size() - strm.avail_out);
    return out;
  };
  const std::string first = pack(Z_FULL_FLUSH);
  const std::string middle = pack(Z_FULL_FLUSH);
  std::string last = pack(Z_FINISH);
  deflateEnd(&strm);

  // Called with a null pointer, adler32 returns its starting value, 1, which the checksum of the
  // chunk then builds on.
  const uLong chunkAdler = adler32(adler32(0, nullptr, 0),
                                   reinterpret_cast<const Bytef*>(zeros.data()),
                                   static_cast<uInt>(zeros.size()));
  uLong adler = chunkAdler;
  for (int i = 1; i < chunks; ++i) {
    // Each round appends one more chunk to the checksum by arithmetic, so 2 GiB of zeros need not
    // be read to get theirs.
    adler = adler32_combine(adler, chunkAdler, zeros.size());
  }
  // zlib wrote a checksum for the three chunks it really packed, so it is replaced by that of the
  // whole stream. It is stored high byte first: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) {
    last[last.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  }
  std::string packed = first;
  // The first and last pieces already make two chunks, so 5 chunks take 3 middles. The argument
  // must therefore be at least 2.
  for (int i = 2; i < chunks; ++i) packed += middle;
  return packed + last;
}

// Proves the spliced stream good at a size that is cheap to inflate, checksum included. Otherwise
// the tests with huge streams could pass because of a broken input.
TEST(DecompressBuffer, ChunkedZeroStreamIsValid) {
  EXPECT_EQ(Inflate(ZeroStream(5), 5 << 20), std::string(5 << 20, '\0'));
}

// The output size is a 32-bit count: a stream of 2^31 bytes must fail, not
// wrap. Costs 2 GiB of memory for a moment.
TEST(DecompressBuffer, OutputBeyond31BitsRaises) {
  // 2048 MiB are 2147483648 bytes, exactly one more than the largest 32-bit signed count, which is
  // also the estimate.
  const std::string packed = ZeroStream(2048);
  ZBuffer out;
  std::int32_t outBytes = 0;
  try {
    DecompressBuffer(packed.data(), Size(packed), out, outBytes,
                     std::numeric_limits<std::int32_t>::max());
    ADD_FAILURE() << "no error";
  } catch (const EUnpackError& e) {
    EXPECT_STREQ(e.what(), "insufficient memory");
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outBytes, 0);
}

// Reads outBytes and not the block's capacity, which may be larger or left from an earlier stream.
// A refused stream must report 0 and so gives an empty string.
std::string Output(const InflateBlock& block, std::int32_t outBytes) {
  return std::string(reinterpret_cast<const char*>(block.data.get()),
                     static_cast<std::size_t>(outBytes));
}

// The bounded form: output up to the limit is the stream's, anything that
// would pass it stops there. The 2 GiB stream shows that it stops at once
// instead of inflating the rest (the unbounded call above needs 2 GiB).
TEST(DecompressIntoAtMost, StopsAsSoonAsOutputWouldPassTheLimit) {
  const std::string data = TextLike(70000);
  const std::string packed = Deflate(data);
  struct Case {
    const char* name;
    std::string packed;
    std::int32_t maxBytes;
    bool within;
    std::string output;
  };
  // The limit is inclusive: 70000 bytes pass at 70000 and are refused at 69999. A negative limit
  // acts as 0, which still admits an empty stream but not a single byte.
  const Case cases[] = {
      {"exactly the limit", packed, Size(data), true, data},
      {"below the limit", packed, Size(data) + 1000, true, data},
      {"one byte past", packed, Size(data) - 1, false, ""},
      {"2 GiB against 10", ZeroStream(2048), 10, false, ""},
      {"empty content, limit 0", Deflate(""), 0, true, ""},
      {"empty content, negative limit", Deflate(""), -5, true, ""},
      {"one byte, negative limit", Deflate("x"), -5, false, ""},
  };
  for (const Case& c : cases) {
    InflateBlock block;
    std::int32_t outBytes = 16;
    EXPECT_EQ(DecompressIntoAtMost(c.packed.data(), Size(c.packed), block,
                                   outBytes, c.maxBytes),
              c.within)
        << c.name;
    EXPECT_EQ(Output(block, outBytes), c.output) << c.name;
  }
}

// One block through a run of streams, as the unpacker keeps it: it grows
// only for a larger limit, and after a refused stream or an error the next
// stream still comes out whole.
TEST(DecompressIntoAtMost, OneBlockServesStreamAfterStream) {
  const std::string large = TextLike(300000);
  const std::string small = std::string(5000, 'v') + "tide";
  // The steps build on each other, because the expected capacity depends on the largest limit so
  // far. It is that limit plus one byte: 5005 after the first step, then 300001 for all the
  // others. Reordering them changes the expected values.
  struct Step {
    const char* name;
    std::string packed;
    std::int32_t maxBytes;
    bool within;
    std::string output;
    std::size_t capacity;  // of the block afterwards
  };
  const Step steps[] = {
      {"small into a new block", Deflate(small), Size(small), true, small,
       small.size() + 1},
      {"large grows it", Deflate(large), Size(large), true, large,
       large.size() + 1},
      {"small keeps it", Deflate(small), Size(small), true, small,
       large.size() + 1},
      {"a bomb is refused", ZeroStream(64), 10, false, "", large.size() + 1},
      {"large again", Deflate(large, 1), Size(large), true, large,
       large.size() + 1},
  };
  InflateBlock block;
  for (const Step& s : steps) {
    std::int32_t outBytes = -1;
    EXPECT_EQ(DecompressIntoAtMost(s.packed.data(), Size(s.packed), block,
                                   outBytes, s.maxBytes),
              s.within)
        << s.name;
    EXPECT_EQ(Output(block, outBytes), s.output) << s.name;
    EXPECT_EQ(block.capacity, s.capacity) << s.name;
  }
  // A damaged stream raises and keeps the block for the next file.
  const std::string damaged =
      Damaged(Deflate(small), 2, static_cast<char>(0xff));
  std::int32_t outBytes = -1;
  // Unlike passing the limit, damage raises. The count must drop to 0, and the same block is then
  // used again to show that it still works.
  EXPECT_THROW(DecompressIntoAtMost(damaged.data(), Size(damaged), block,
                                    outBytes, Size(small)),
               EUnpackError);
  EXPECT_EQ(outBytes, 0);
  const std::string again = Deflate(small);
  ASSERT_TRUE(DecompressIntoAtMost(again.data(), Size(again), block, outBytes,
                                   Size(small)));
  EXPECT_EQ(Output(block, outBytes), small);
}

TEST(DecompressIntoAtMost, BadStreamsStillRaise) {
  const std::string data = TextLike(50000);
  const std::string good = Deflate(data);
  const BadStream cases[] = {
      {"damaged data", Damaged(good, 2, static_cast<char>(0xff)), Size(data),
       "data error"},
      {"truncated", good.substr(0, good.size() / 2), Size(data),
       "buffer error"},
      {"empty", "", 100, "buffer error"},
      {"preset dictionary", Deflate(data, 6, "vellumtide update file"),
       Size(data), "stream error"},
  };
  for (const auto& c : cases) {
    InflateBlock block;
    // A nonzero start shows that the error resets the count. The block itself is not checked,
    // since it may stay allocated for a later stream.
    std::int32_t outBytes = 16;
    try {
      DecompressIntoAtMost(c.packed.data(), Size(c.packed), block, outBytes,
                           c.estimate);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EUnpackError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(outBytes, 0) << c.name;
  }
}

}  // namespace
}  // namespace vellumtide
