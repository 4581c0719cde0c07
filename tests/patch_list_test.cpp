/*
 * Pins down the text form of a patch list from both sides: a list that is formatted and parsed
 * must come back equal, and text with one fault must give no list and an exact error. It also
 * fixes the relative path under which a patch file is stored. The error texts are compared whole,
 * so rewording one in the parser means changing its row here.
 */
#include "listing/patch_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumtide {
namespace {

// Fills the fields with values the parser accepts: digests are 32 or 64 lower-case hex digits, and
// `from` has to be lower than the list's own version.
PatchEntry Entry(const std::string& name, std::int32_t from) {
  PatchEntry e;
  e.name = name;
  e.fromVersion = from;
  e.sourceSize = 1000;
  e.sourceMd5 = std::string(32, 'a');
  e.sourceSha256 = std::string(64, 'b');
  e.patchSize = 40;
  e.patchSha256 = std::string(64, 'c');
  e.resultSize = 1200;
  e.resultSha256 = std::string(64, 'd');
  return e;
}

TEST(PatchListTest, WhatIsWrittenIsReadBack) {
  PatchList list;
  list.version = 7;
  list.patches = {Entry("data\\with blank.pak", 6), Entry("game.exe", 4)};
  const PatchListParse parsed = ParsePatchList(FormatPatchList(list));
  ASSERT_TRUE(parsed.list) << parsed.error;
  EXPECT_EQ(*parsed.list, list);
}

// Each row spoils one thing of a good list; the parse names the line.
TEST(PatchListTest, TextOutOfShapeIsRefusedWithItsLine) {
  const std::string head = "vellumtide-patches 1\nversion 7\n";
  const std::string md5(32, 'a'), sha(64, 'b');
  // The rows cut this text by position: 7 skips "patch 6", 12 skips "patch 6 1000" and 45 also
  // skips the blank and the 32-digit MD5. Changing the version or size here shifts those offsets.
  const std::string good =
      "patch 6 1000 " + md5 + " " + sha + " 40 " + sha + " 1200 " + sha;
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } rows[] = {
      {"other magic", "vellumtide-patches 2\nversion 7\n" + good + " a\n",
       "line 1: not a patch list"},
      {"version 1", "vellumtide-patches 1\nversion 1\n", "line 2: bad version"},
      {"no patches", head, "no patches"},
      {"no line end", head + good + " a", "line 3: no line end"},
      {"CR LF", head + good + " a\r\n", "line 3: bad name"},
      {"from the version itself", head + "patch 7" + good.substr(7) + " a\n",
       "line 3: bad earlier version"},
      {"leading zero", head + "patch 06" + good.substr(7) + " a\n",
       "line 3: bad earlier version"},
      {"signed size", head + "patch 6 -0000" + good.substr(12) + " a\n",
       "line 3: bad source size"},
      {"upper-case digest",
       head + "patch 6 1000 " + std::string(32, 'A') + good.substr(45) + " a\n",
       "line 3: bad source MD5"},
      {"patch larger than any packing",
       head + "patch 6 1000 " + md5 + " " + sha + " 5000 " + sha + " 1200 " +
           sha + " a\n",
       "line 3: bad patch size"},
      {"result too large",
       head + "patch 6 1000 " + md5 + " " + sha + " 40 " + sha + " 268435456 " +
           sha + " a\n",
       "line 3: bad result size"},
      {"no name", head + good + " \n", "line 3: bad name"},
      {"leaves the folder", head + good + " ..\\boot.ini\n",
       "line 3: bad name"},
      {"twice", head + good + " a\n" + good + " a\n",
       "line 4: a second patch of the same file from the same version"},
  };
  for (const auto& row : rows) {
    const PatchListParse parsed = ParsePatchList(row.text);
    EXPECT_FALSE(parsed.list) << row.name;
    EXPECT_EQ(parsed.error, row.error) << row.name;
  }
}

// Backslashes become slashes, and the version goes after the full name, extension included.
TEST(PatchListTest, PatchFilesAreNamedAfterTheirFileAndVersion) {
  EXPECT_EQ(PatchFileRelativePath("data\\maps\\a.pak", 12),
            "data/maps/a.pak_from12");
}

}  // namespace
}  // namespace vellumtide
