/*
 * Encodes check cache data to bytes, spoils them in chosen ways and parses them again, expecting
 * either equal data or one exact error text. The magic and the format version are judged before
 * the checksum, the records behind it. A test that aims at a record must therefore call Resum
 * after its change, or the checksum would refuse the bytes first. FirstRecordOffset tells such
 * tests where the records begin.
 */
#include "cache/check_cache_format.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumtide {
namespace {

// Less one because the literal's closing NUL is not written to the file.
constexpr std::size_t kMagicSize = sizeof(kCheckCacheMagic) - 1;
constexpr std::size_t kChecksumSize = 8;

// The values are picked to show lost bytes: a size above 32 bits, a negative time, and ids whose
// bytes differ, so that a wrong byte order cannot pass.
CheckCacheData SampleData() {
  CheckCacheData data;
  data.gameFolder = "/home/player/Games/Vellumtide";
  data.lastFullCheck = 1700000000;
  data.runs = 0xFFFFFFFEu;
  FileIdentity identity;
  identity.size = 5000000000;
  identity.modified = 1699999000123456789;
  identity.changed = -1;
  identity.fileIdLow = 0x0102030405060708u;
  identity.fileIdHigh = 0xF0E0D0C0B0A09080u;
  identity.device = 0xFFFFFFFFFFFFFFFFu;
  data.records["data\\maps\\one.pak"] = {identity, "0123456789AB"};
  // The second record keeps the other identity fields and has size 0, as an empty file would. Its
  // name's length of 12 takes in the literal's own closing NUL, so the name ends in one as well.
  identity.size = 0;
  // Any byte a list name may hold: ";", a lone LF, a NUL, 8-bit bytes.
  data.records[std::string("odd;name\n\0\xff", 12)] = {identity,
                                                       "FEDCBA987654"};
  return data;
}

// Puts the checksum of what precedes it back, so that a test reaches the
// checks behind it.
void Resum(std::string& bytes) {
  // The sum covers all but the last 8 bytes and is stored lowest byte first: a sum ending in
  // 0x0102 puts 02, then 01. bytes must hold at least those 8, or the subtraction wraps.
  const std::uint64_t sum =
      Fnv1a64(std::string_view(bytes).substr(0, bytes.size() - kChecksumSize));
  for (std::size_t i = 0; i < kChecksumSize; ++i) {
    bytes[bytes.size() - kChecksumSize + i] = static_cast<char>(sum >> (8 * i));
  }
}

// Offset of the first record (its name's length), after the magic, the
// version, the time, the run count, the folder and the count.
std::size_t FirstRecordOffset(const CheckCacheData& data) {
  // For the folder "/games/v" of 8 bytes this is the magic's size plus 32. The 4 bytes just before
  // the offset are the record count.
  return kMagicSize + 4 + 8 + 4 + 4 + data.gameFolder.size() + 4;
}

TEST(CheckCacheFormat, RoundTripKeepsEveryFieldAndByte) {
  const CheckCacheData data = SampleData();
  const CheckCacheParse parse = ParseCheckCache(EncodeCheckCache(data));
  // ASSERT, since the next line dereferences data, which is empty after a refusal.
  ASSERT_TRUE(parse.data) << parse.error;
  EXPECT_EQ(*parse.data, data);
  EXPECT_EQ(parse.error, "");
}

TEST(CheckCacheFormat, EmptyCacheRoundTrips) {
  CheckCacheData data;
  data.gameFolder = "C:\\Games\\Vellumtide";
  const CheckCacheParse parse = ParseCheckCache(EncodeCheckCache(data));
  ASSERT_TRUE(parse.data) << parse.error;
  EXPECT_EQ(*parse.data, data);
}

TEST(CheckCacheFormat, EveryShortenedFileIsRefused) {
  const std::string bytes = EncodeCheckCache(SampleData());
  // Tries each length from 0 to one byte short of the whole. A cut inside the magic cannot be told
  // from a foreign file, hence the other error.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const CheckCacheParse parse = ParseCheckCache(bytes.substr(0, size));
    ASSERT_FALSE(parse.data) << size;
    EXPECT_EQ(parse.error,
              size < kMagicSize ? "it is no check cache" : "it is truncated")
        << size;
  }
}

TEST(CheckCacheFormat, EveryChangedByteIsRefused) {
  const std::string bytes = EncodeCheckCache(SampleData());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    // Flipping one bit changes the byte whatever it was. The error depends on where the byte lies,
    // so only its presence is checked.
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    const CheckCacheParse parse = ParseCheckCache(changed);
    EXPECT_FALSE(parse.data) << at;
    EXPECT_NE(parse.error, "") << at;
  }
}

struct Damage {
  const char* what;
  // data is what bytes was encoded from; the offset of the first record depends on its folder.
  void (*apply)(std::string& bytes, const CheckCacheData& data);
  const char* error;
};

const Damage kDamages[] = {
    {"another magic", [](std::string& b, const CheckCacheData&) { b[0] = 'V'; },
     "it is no check cache"},
    {"format version 1",
     [](std::string& b, const CheckCacheData&) { b[kMagicSize] = 1; },
     "it has format version 1"},
    {"a byte after the checksum",
     [](std::string& b, const CheckCacheData&) { b.push_back('\0'); },
     "it is damaged"},
    {"a wrong checksum",
     [](std::string& b, const CheckCacheData&) { b.back() ^= 1; },
     "it is damaged"},
    {"a name twice",
     [](std::string& b, const CheckCacheData& data) {
       // Both names are 17 bytes long: the second becomes the first.
       const std::string first = data.records.begin()->first;
       const std::string second = "data\\maps\\two.pak";
       b.replace(b.find(second), second.size(), first);
       Resum(b);
     },
     "it is damaged"},
    {"a lower-case hash",
     [](std::string& b, const CheckCacheData&) {
       // Index 10 is the "A", so the hash becomes "0123456789aB", wrong in case only.
       b[b.find("0123456789AB") + 10] = 'a';
       Resum(b);
     },
     "it is damaged"},
    {"an empty name",
     [](std::string& b, const CheckCacheData& data) {
       // Only the length becomes 0; the name's bytes stay behind it.
       b.replace(FirstRecordOffset(data), 4, std::string(4, '\0'));
       Resum(b);
     },
     "it is damaged"},
    {"more records than a list may hold",
     [](std::string& b, const CheckCacheData& data) {
       // One above the limit, written over the count field lowest byte first, without adding any
       // records.
       const std::uint32_t count = kMaxListEntries + 1;
       for (int i = 0; i < 4; ++i) {
         b[FirstRecordOffset(data) - 4 + i] =
             static_cast<char>(count >> (8 * i));
       }
       Resum(b);
     },
     "it is damaged"},
};

TEST(CheckCacheFormat, DamageIsNamed) {
  CheckCacheData data;
  data.gameFolder = "/games/v";
  data.records["data\\maps\\one.pak"] = {FileIdentity{}, "0123456789AB"};
  data.records["data\\maps\\two.pak"] = {FileIdentity{}, "0123456789AC"};
  for (const Damage& damage : kDamages) {
    // A fresh encoding for each case, so that damages do not add up.
    std::string bytes = EncodeCheckCache(data);
    damage.apply(bytes, data);
    const CheckCacheParse parse = ParseCheckCache(bytes);
    EXPECT_FALSE(parse.data) << damage.what;
    EXPECT_EQ(parse.error, damage.error) << damage.what;
  }
}

TEST(CheckCacheFormat, NameLengthBeyondTheListLimitIsRefused) {
  CheckCacheData data;
  data.gameFolder = "/games/v";
  data.records[std::string(kMaxListLineBytes, 'n')] = {FileIdentity{},
                                                       "0123456789AB"};
  std::string bytes = EncodeCheckCache(data);
  // A name of exactly the limit must pass first; otherwise the refusal below would prove nothing
  // about the limit.
  ASSERT_TRUE(ParseCheckCache(bytes).data);
  // 512 is 0x0200, so raising its lowest byte gives 0x0201 without a carry.
  bytes[FirstRecordOffset(data)] += 1;  // 513: one byte more than allowed
  Resum(bytes);
  EXPECT_EQ(ParseCheckCache(bytes).error, "it is damaged");
}

TEST(CheckCacheFormat, Fnv1a64KnownValues) {
  // Empty input leaves the hash at its starting value.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8u);
}

TEST(CheckCacheFormat, ListHashForm) {
  // Exactly 12 digits, 0 to 9 and A to F. The refused ones are lower case, 11, 13 or no digits,
  // "G" as the first letter past the range, and a blank.
  const struct {
    const char* hash;
    bool valid;
  } cases[] = {{"0123456789AB", true},   {"FFFFFFFFFFFF", true},
               {"0123456789ab", false},  {"0123456789A", false},
               {"0123456789ABC", false}, {"", false},
               {"0123456789AG", false},  {"01234 6789AB", false}};
  for (const auto& c : cases) EXPECT_EQ(IsListHash(c.hash), c.valid) << c.hash;
}

}  // namespace
}  // namespace vellumtide
