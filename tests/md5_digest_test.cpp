/*
 * Checks MD5Hex and Md5Stream against digests written out in tables and against what OpenSSL
 * computes for the same bytes. MD5Hex takes a whole buffer and a count, while Md5Stream is fed
 * pieces through Add and gives its digest from FinishHex. Digests are compared as text, so both
 * must produce upper-case digits, as OpenSslMd5Hex does. Random input comes from fixed seeds, so a
 * failure shows up again on a rerun.
 */
#include "codec/md5_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

// Writes each byte as two digits, high half first, so 0xD4 becomes "D4" and MD5's 16 bytes become
// 32 digits.
std::string OpenSslMd5Hex(const void* data, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr), 1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

// The cast keeps the low 8 bits of each 32-bit draw. The same seed gives the same bytes on every
// platform, as the standard fixes mt19937's output.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

struct KnownDigest {
  std::string message;
  const char* digest;
};

TEST(MD5Hex, Rfc1321TestSuiteInUpperCase) {
  const KnownDigest cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        MD5Hex(c.message.data(), static_cast<std::int32_t>(c.message.size())),
        c.digest)
        << '"' << c.message << '"';
  }
}

TEST(MD5Hex, FileListHashIsTheFirstTwelveDigits) {
  EXPECT_EQ(MD5Hex("abc", 3).substr(0, 12), "900150983CD2");
}

// Lengths on either side of the padding limits and of a second block.
TEST(MD5Hex, PaddingBoundaries) {
  // Padding adds at least 9 bytes, a 0x80 and the 8-byte bit count, and fills up to a multiple of
  // 64. So 55 bytes still fit one block (55 + 9 = 64) while 56 need a second; 119 and 120 sit on
  // the same edge one block later.
  const std::pair<int, const char*> cases[] = {
      {55, "EF1772B6DFF9A122358552954AD0DF65"},
      {56, "3B0C8AC703F828B04C6C197006D17218"},
      {63, "B06521F39153D618550606BE297466D5"},
      {64, "014842D480B571495A4A0363793F7367"},
      {65, "C743A45E0D2E6A95CB859ADAE0248435"},
      {119, "8A7BD0732ED6A28CE75F6DABC90E1613"},
      {120, "5F61C0CCAD4CAC44C75FF505E1F1E537"},
      {128, "E510683B3F5FFE4093D021808BC6FF70"},
  };
  for (const auto& [length, digest] : cases) {
    const std::string message(length, 'a');
    EXPECT_EQ(MD5Hex(message.data(), length), digest) << length;
    EXPECT_EQ(OpenSslMd5Hex(message.data(), message.size()), digest) << length;
  }
}

TEST(MD5Hex, EmptyInputMayBeANullPointer) {
  EXPECT_EQ(MD5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(MD5Hex, NegativeCountDigestsNothing) {
  EXPECT_EQ(MD5Hex("abc", -3), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(MD5Hex, MatchesOpenSslOnRandomLengthsAndAlignments) {
  const auto bytes = RandomBytes(3 * 1024 * 1024 + 100, 1);
  std::mt19937 gen(2);
  std::uniform_int_distribution<std::size_t> length(0, 3 * 1024 * 1024);
  // The 100 spare bytes in the buffer cover the largest offset, 63, so the longest length still
  // ends inside it.
  std::uniform_int_distribution<std::size_t> offset(0, 63);
  for (int i = 0; i < 20; ++i) {
    const std::size_t n = length(gen);
    const std::uint8_t* p = bytes.data() + offset(gen);
    EXPECT_EQ(MD5Hex(p, static_cast<std::int32_t>(n)), OpenSslMd5Hex(p, n))
        << "length " << n;
  }
}

// Pieces that end inside a block, on its edge and across several blocks,
// empty ones between them: the digest of the whole.
TEST(Md5Stream, PiecesGiveTheDigestOfTheWhole) {
  const auto bytes = RandomBytes(300000, 3);
  // Piece sizes in order; no row may add up to more than the 300000 bytes above. The second row
  // reaches the edge in steps: 1 + 62 = 63, then 1 more makes 64. The last row uses the whole
  // buffer: 1 + 262143 + 37856 = 300000.
  const std::vector<std::vector<std::size_t>> cuts = {
      {},
      {0, 0, 1, 62, 1, 0, 64, 65, 128, 1000},
      {63, 63, 63, 63, 63},
      {64, 64, 64},
      {262144},
      {1, 262143, 37856},
  };
  for (const auto& pieces : cuts) {
    Md5Stream md5;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      md5.Add(bytes.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(md5.FinishHex(), OpenSslMd5Hex(bytes.data(), at))
        << pieces.size() << " pieces, " << at << " bytes";
  }
}

// From 2^29 bytes on the bit count no longer fits its low 32-bit half.
TEST(MD5Hex, BitCountCarriesIntoHighHalf) {
  // 2^29 bytes are exactly 2^32 bits, so the low half is 0 and the high half 1. With the 70 extra
  // bytes the low half holds 560 again, and both lengths still fit a signed 32-bit count.
  const std::vector<std::uint8_t> bytes((std::size_t{1} << 29) + 70, 0x5a);
  for (std::size_t n : {bytes.size() - 70, bytes.size()}) {
    EXPECT_EQ(MD5Hex(bytes.data(), static_cast<std::int32_t>(n)),
              OpenSslMd5Hex(bytes.data(), n))
        << "length " << n;
  }
}

}  // namespace
}  // namespace vellumtide
