#include "codec/patch_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "support/random_bytes.h"

namespace vellumtide {
namespace {

// Incompressible content with a few scattered rewrites and an insert: the
// patch must carry little more than what changed.
TEST(PatchCodecTest, APatchOfAFewChangesIsSmallAndRebuildsTheFile) {
  const std::string source = RandomBytes(4 << 20, 1);
  std::string target = source;
  for (std::size_t at : {100000u, 1500000u, 3000000u}) {
    target.replace(at, 4096, RandomBytes(4096, static_cast<unsigned>(at)));
  }
  target.insert(2000000, RandomBytes(1000, 7));
  const std::string patch = MakePatch(source, target);
  EXPECT_LT(patch.size(), 3 * 4096 + 1000 + 16384);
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

}  // namespace
}  // namespace vellumtide
