// A streamed download's way into the staging folder: whatever the body, a
// file appears under its staged name only through Commit, and nothing is
// left under either name when a body is refused.
#include "engine/staging_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "tools/publish/site/packed_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Random bytes hardly compress, so the packed body stays long enough for the small pieces and for
// the damage done at fixed offsets below.
const std::string kContent = RandomBytes(700 * 1024, 7);

// The list keeps only the first kListHashLength characters of the MD5 text. size counts the
// unpacked bytes and packedSize the body as it is sent.
TFileRec EntryFor(const std::string& content, const std::string& packed) {
  TFileRec rec;
  rec.name = "maps\\arena.map";
  rec.size = static_cast<std::int32_t>(content.size());
  rec.packedSize = static_cast<std::int32_t>(packed.size());
  rec.hash = MD5Hex(content.data(), rec.size).substr(0, kListHashLength);
  return rec;
}

// Feeds body in pieces of `piece` bytes.
void Feed(StagingSink& sink, const std::string& body, std::size_t piece) {
  // The last piece is whatever remains: 10 bytes in pieces of 4 go as 4, 4 and 2. The refused
  // bodies pass through here too, so Write must answer true for them as well; what is wrong with a
  // body shows only in the sink's other answers.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    ASSERT_TRUE(
        sink.Write(body.data() + at, std::min(piece, body.size() - at)));
  }
}

TEST(StagingSinkTest, AWholeBodyIsStagedOnlyByCommit) {
  TempDir dir;
  const std::string packed = publish::PackFile(kContent);
  // The test does not create the maps folder, so the sink has to.
  const std::string destination = (dir / "maps/arena.map").string();
  // Single bytes split the header and the stream at every place; packed.size() hands over the
  // whole body in one call.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{12}, std::size_t{4096}, packed.size()}) {
    SCOPED_TRACE(piece);
    StagingSink sink(EntryFor(kContent, packed), destination, true);
    Feed(sink, packed, piece);
    EXPECT_EQ(sink.bodyBytes(), static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(sink.headerLength(), static_cast<std::int32_t>(kContent.size()));
    EXPECT_TRUE(sink.inflateError().empty());
    EXPECT_TRUE(sink.streamEnded());
    EXPECT_TRUE(sink.within());
    EXPECT_EQ(
        sink.Md5Hex(),
        MD5Hex(kContent.data(), static_cast<std::int32_t>(kContent.size())));
    EXPECT_FALSE(fs::exists(destination)) << "nothing before the checks";
    ASSERT_TRUE(sink.Commit());
    EXPECT_EQ(LoadFileAsString(destination), kContent);
    EXPECT_FALSE(fs::exists(PartialPath(destination)));
    // The next round checks that nothing stands under this name before its own Commit.
    fs::remove(destination);
  }
}

// make receives the correct packed body and may change it or ignore it. expect runs after the
// whole body was fed and while the sink still exists.
struct BadBody {
  const char* what;
  std::function<std::string(const std::string& packed)> make;
  // What the sink must have seen.
  std::function<void(StagingSink&)> expect;
};

class StagingSinkRefusals : public ::testing::TestWithParam<BadBody> {};

TEST_P(StagingSinkRefusals, LeaveNothingUnderEitherName) {
  TempDir dir;
  const std::string packed = publish::PackFile(kContent);
  const std::string destination = (dir / "maps/arena.map").string();
  {
    // The inner block ends the sink's life without a Commit, so the checks below see what its
    // destructor leaves behind.
    StagingSink sink(EntryFor(kContent, packed), destination, false);
    Feed(sink, GetParam().make(packed), 3000);
    GetParam().expect(sink);
    // The run refuses it: no Commit.
  }
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(PartialPath(destination)));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, StagingSinkRefusals,
    ::testing::Values(
        BadBody{"truncated",
                [](const std::string& p) { return p.substr(0, p.size() / 2); },
                [](StagingSink& s) {
                  // Half a body is not an error in the stream itself; it shows in the missing end
                  // and in too few bytes out.
                  EXPECT_FALSE(s.streamEnded());
                  EXPECT_LT(s.outBytes(),
                            static_cast<std::int64_t>(kContent.size()));
                }},
        BadBody{"corrupt",
                [](const std::string& p) {
                  std::string bad = p;
                  // XOR with a value other than 0 changes every byte it touches, here 300 of them,
                  // and keeps the length.
                  for (std::size_t i = 100; i < 400; ++i) bad[i] ^= 0x5A;
                  return bad;
                },
                [](StagingSink& s) { EXPECT_FALSE(s.inflateError().empty()); }},
        BadBody{"inflates past the listed size",
                [](const std::string&) {
                  // The header names the listed size; the stream is longer.
                  const std::string longer = kContent + "and more";
                  // The content is 8 bytes longer, 716808 instead of 716800, but gets a header
                  // with the listed size. Only counting the bytes as they come out can reveal it.
                  std::string p = publish::PackFile(longer);
                  return publish::PackedHeader(
                             static_cast<std::uint32_t>(kContent.size())) +
                         p.substr(kPackedHeaderSize);
                },
                [](StagingSink& s) { EXPECT_FALSE(s.within()); }},
        BadBody{"header names another size",
                [](const std::string& p) {
                  // The stream behind the header is intact, so the refusal has to come from
                  // comparing 5 with the listed size before any inflating.
                  return publish::PackedHeader(5) + p.substr(kPackedHeaderSize);
                },
                [](StagingSink& s) {
                  EXPECT_EQ(s.headerLength(), 5);
                  EXPECT_EQ(s.outBytes(), 0) << "nothing inflated";
                }},
        BadBody{"other bytes of the same size",
                [](const std::string&) {
                  // Another seed with the same length: the stream ends properly and only the MD5
                  // tells the contents apart.
                  return publish::PackFile(RandomBytes(kContent.size(), 8));
                },
                [](StagingSink& s) {
                  EXPECT_TRUE(s.streamEnded());
                  EXPECT_NE(s.Md5Hex(),
                            MD5Hex(kContent.data(),
                                   static_cast<std::int32_t>(kContent.size())));
                }}),
    [](const ::testing::TestParamInfo<BadBody>& info) {
      // Test names may hold only letters, digits and underscores: "header names another size"
      // becomes "header_names_another_size". Two descriptions must therefore not differ in
      // punctuation alone.
      std::string name;
      for (const char c : std::string(info.param.what)) {
        // isalnum is undefined for negative values, which a plain char can have.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(StagingSinkTest, ACommitThatCannotRenameLeavesNothing) {
  TempDir dir;
  const std::string packed = publish::PackFile(kContent);
  const std::string destination = (dir / "arena.map").string();
  // A folder under the staged name: the rename cannot replace it.
  fs::create_directories(fs::path(destination) / "inside");
  StagingSink sink(EntryFor(kContent, packed), destination, false);
  Feed(sink, packed, 65536);
  // The sink is still alive for the checks that follow, so Commit itself must remove the partial
  // file when its rename fails.
  EXPECT_FALSE(sink.Commit());
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_FALSE(fs::exists(PartialPath(destination)));
}

}  // namespace
}  // namespace vellumtide
