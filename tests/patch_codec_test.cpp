#include "codec/patch_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "support/random_bytes.h"

namespace vellumtide {
namespace {

// Incompressible content with a few scattered rewrites and an insert: the
// patch must carry little more than what changed (a fixed cost per
// 128 KiB of unchanged content would show here).
TEST(PatchCodecTest, APatchOfAFewChangesIsSmallAndRebuildsTheFile) {
  const std::string source = RandomBytes(4 << 20, 1);
  std::string target = source;
  for (std::size_t at : {100000u, 1500000u, 3000000u}) {
    target.replace(at, 4096, RandomBytes(4096, static_cast<unsigned>(at)));
  }
  target.insert(2000000, RandomBytes(1000, 7));
  const std::string patch = MakePatch(source, target);
  EXPECT_LT(patch.size(), 3 * 4096 + 1000 + 256);
  std::string out(target.size(), '\0');
  EXPECT_EQ(ApplyPatch(source, patch, out.data(), out.size()), "");
  EXPECT_EQ(out, target);
}

TEST(PatchCodecTest, EmptyFilesOnEitherSide) {
  for (const auto& [source, target] :
       {std::pair<std::string, std::string>{"", "new content"},
        {"old content", ""},
        {"", ""}}) {
    const std::string patch = MakePatch(source, target);
    std::string out(target.size(), '\0');
    EXPECT_EQ(ApplyPatch(source, patch, out.data(), out.size()), "");
    EXPECT_EQ(out, target);
  }
}

// What a patch that cannot make the listed file gives: a reason, never a
// file, whatever went wrong.
TEST(PatchCodecTest, PatchesThatCannotMakeTheFileAreRefused) {
  const std::string source = RandomBytes(100000, 2);
  std::string target = source;
  target.replace(5000, 100, std::string(100, 'x'));
  const std::string patch = MakePatch(source, target);
  std::string otherSource = source;
  otherSource[5] ^= 1;
  std::string flipped = patch;
  flipped[flipped.size() / 2] ^= 0x40;
  struct Row {
    const char* name;
    std::string source;
    std::string patch;
    std::size_t outSize;
  };
  const Row rows[] = {
      {"other source", otherSource, patch, target.size()},
      {"flipped byte", source, flipped, target.size()},
      {"cut short", source, patch.substr(0, patch.size() - 5), target.size()},
      {"not zstd", source, "not a patch at all", target.size()},
      {"empty", source, "", target.size()},
      {"other size", source, patch, target.size() + 1},
  };
  for (const Row& row : rows) {
    std::string out(row.outSize, '\0');
    EXPECT_NE(ApplyPatch(row.source, row.patch, out.data(), out.size()), "")
        << row.name;
  }
}

// A patch whose instructions lie: each is refused before a byte is copied
// or added, whatever the copy would have reached.
TEST(PatchCodecTest, InstructionsThatReachOutsideAreRefused) {
  const std::string source = RandomBytes(256, 3);
  const std::string patch = MakePatch(source, source);
  // Size 256, nothing added, one instruction: add 0, copy 256, skip 0.
  ASSERT_EQ(patch.substr(8, 8),
            std::string("\x80\x02\x00\x01\x00\x80\x02\x00", 8));
  auto with = [&](std::size_t at, std::string bytes) {
    std::string p = patch;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  struct Row {
    const char* name;
    std::string patch;
    const char* why;
  };
  const Row rows[] = {
      {"copy starts past the end", with(15, "\x02"), "outside the earlier"},
      {"copy starts before the start", with(15, "\x01"), "outside the earlier"},
      {"copy longer than the result", with(13, "\x81"), "too many bytes"},
      {"adds bytes the frame lacks", with(10, "\x01"), "add 0 bytes, not 1"},
      {"a second instruction", with(11, "\x02"), ""},
      {"bytes after the frame", patch + "x", "one zstd frame"},
      {"varint of eleven bytes", with(8, std::string(10, '\xff')), "cut short"},
  };
  for (const Row& row : rows) {
    std::string out(source.size(), '\0');
    const std::string why =
        ApplyPatch(source, row.patch, out.data(), out.size());
    EXPECT_NE(why, "") << row.name;
    EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
    EXPECT_EQ(out, std::string(source.size(), '\0')) << row.name;
  }
}

// Unchanged runs cost a few bytes however long they are, and moved ones
// too: a tenth of a file moved to the front costs no more than its copy.
TEST(PatchCodecTest, MovedAndUnchangedRunsCostNoContent) {
  const std::string source = RandomBytes(8 << 20, 5);
  const std::string moved = source.substr(7 << 20) + source.substr(0, 7 << 20);
  std::string out(moved.size(), '\0');
  const std::string patch = MakePatch(source, moved);
  EXPECT_LT(patch.size(), 64u);
  EXPECT_EQ(ApplyPatch(source, patch, out.data(), out.size()), "");
  EXPECT_EQ(out, moved);
}

}  // namespace
}  // namespace vellumtide
