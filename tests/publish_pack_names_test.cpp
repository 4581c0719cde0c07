// pack as a program against game folders that Windows players could not
// install: names Windows cannot hold or would merge, and a file where the
// newest published version has a folder. Each refusal is one line and leaves
// SITE as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/publish_program.h"
#include "support/studio_fixture.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Every test has one temporary folder that holds both the game folders and the site, so a snapshot
// of temp_ covers what pack reads and what it writes. Game() builds an input and Pack() publishes
// it to the shared site_, which means that a later Pack() in a test meets the versions published
// before it.
class PackNamesTest : public ::testing::Test {
 protected:
  // The small game must be publishable as it stands. A refusal can then come only from what a case
  // adds to it.
  fs::path Game(const std::string& name) {
    WriteSmallGame(temp_ / name);
    return temp_ / name;
  }

  // The exit code is handed back unchecked because refusals and successes both go through here.
  // The extra arguments go last, after the fixed ones.
  PublishRun Pack(const fs::path& game, int version,
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"pack",
                                     "--game",
                                     game.string(),
                                     "--version",
                                     std::to_string(version),
                                     "--out",
                                     site_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublishProgram(args);
  }

  // Must stay declared before site_, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempDir temp_;
  const fs::path site_ = temp_ / "site";
};

TEST_F(PackNamesTest, NamesWindowsCannotHoldOrWouldMergeAreRefused) {
  const fs::path published = Game("v1");
  // cfg is a folder and old.dat a file in version 1. The last two cases turn each into the other
  // kind, and the deletion marker case brings old.dat back as OLD.DAT.
  WriteTestFile(published / "cfg/a.txt", "a folder in version 1");
  WriteTestFile(published / "old.dat", "a file in version 1");
  ASSERT_EQ(Pack(published, 1).exitCode, 0);
  // Long enough to be refused, yet below the 255 bytes a Linux file system usually allows for one
  // name, so the test can create the file.
  const std::string longName(250, 'n');
  // add changes a fresh small game, extra is appended to the command line, and error is a part of
  // the expected message, not the whole of it.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> add;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {"case-insensitive twins",
       [](const fs::path& g) {
         // Both files exist only on a file system that tells letter case apart; elsewhere the
         // second write would replace the first and leave nothing to refuse.
         WriteTestFile(g / "A.DAT", "1");
         WriteTestFile(g / "a.dat", "2");
       },
       {},
       "cannot publish a.dat: it and A.DAT name one file on Windows"},
      {"twins in folders of another case",
       [](const fs::path& g) {
         // Folder and file name both differ in case here, so the clash shows only when whole paths
         // are compared: both become maps/x.map.
         WriteTestFile(g / "Maps/x.map", "1");
         WriteTestFile(g / "maps/X.map", "2");
       },
       {},
       "name one file on Windows, which ignores letter case"},
      {"a file and a folder of another case",
       [](const fs::path& g) {
         // No two files clash here. The folder sounds exists only as the parent of a.ogg, so
         // parent folders have to be compared with file names too.
         WriteTestFile(g / "Sounds", "1");
         WriteTestFile(g / "sounds/a.ogg", "2");
       },
       {},
       "cannot publish Sounds: on Windows, which ignores letter case, it is "
       "the folder sounds"},
      {"a deletion marker for a file now in another case",
       [](const fs::path& g) { WriteTestFile(g / "OLD.DAT", "renamed"); },
       {"--previous", (temp_ / "v1").string()},
       "name one file on Windows"},
      {"trailing dot",
       [](const fs::path& g) { WriteTestFile(g / "a.", ""); },
       {},
       "cannot publish a.: the name has a part that ends in '.' or a blank"},
      {"trailing blank",
       [](const fs::path& g) { WriteTestFile(g / "a ", ""); },
       {},
       "the name has a part that ends in '.' or a blank"},
      {"folder with a trailing dot",
       [](const fs::path& g) { WriteTestFile(g / "dir./a", ""); },
       {},
       "cannot publish dir.\\a: the name has a part that ends in '.'"},
      {"CON",
       [](const fs::path& g) { WriteTestFile(g / "CON", ""); },
       {},
       "cannot publish CON: the name has a part that Windows keeps for a "
       "device"},
      {"con.txt",
       [](const fs::path& g) { WriteTestFile(g / "con.txt", ""); },
       {},
       "keeps for a device"},
      {"Nul.tar.gz",
       [](const fs::path& g) { WriteTestFile(g / "Nul.tar.gz", ""); },
       {},
       "keeps for a device"},
      {"aux with a blank",
       [](const fs::path& g) { WriteTestFile(g / "aux .txt", ""); },
       {},
       "keeps for a device"},
      {"com1 in a folder",
       [](const fs::path& g) { WriteTestFile(g / "save/com1.sav", ""); },
       {},
       "cannot publish save\\com1.sav: the name has a part that Windows"},
      {"LPT9 folder",
       [](const fs::path& g) { WriteTestFile(g / "LPT9/a", ""); },
       {},
       "keeps for a device"},
      {"prn",
       [](const fs::path& g) { WriteTestFile(g / "prn", ""); },
       {},
       "keeps for a device"},
      {"COM superscript one",
       [](const fs::path& g) { WriteTestFile(g / "COM\xC2\xB9.x", ""); },
       {},
       "keeps for a device"},
      {"250-byte name",
       [&](const fs::path& g) { WriteTestFile(g / longName, ""); },
       {},
       "cannot publish " + longName +
           ": the name is 250 bytes; a Windows path holds 259 characters"},
      {"181 bytes through folders",
       [](const fs::path& g) {
         // 90 + 1 + 90 = 181 bytes with the separator, one more than the 180 bytes that the next
         // test publishes. Neither part is long by itself.
         WriteTestFile(g / (std::string(90, 'd') + "/" + std::string(90, 'f')),
                       "");
       },
       {},
       "the name is 181 bytes"},
      {"a folder of the newest version becomes a file",
       [](const fs::path& g) { WriteTestFile(g / "cfg", ""); },
       {},
       "cannot publish cfg: it is a folder in the previous version"},
      {"a file of the newest version becomes a folder",
       [](const fs::path& g) { WriteTestFile(g / "old.dat/x", ""); },
       {},
       "cannot publish the folder old.dat: it is a file in the previous"},
  };
  const TreeSnapshot before = SnapshotTree(temp_.path());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = Game("game" + std::to_string(n++));
    c.add(game);
    // Taken after add, so that any difference found later was made by pack and not by the case's
    // own setup.
    const TreeSnapshot withGame = SnapshotTree(temp_.path());
    // Each case can ask for version 2 again because the refusal before it left that number free.
    const PublishRun run = Pack(game, 2, c.extra);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("vellumtide-publish: ")) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_EQ(run.err.find(".part"), std::string::npos) << run.err;
    EXPECT_TRUE(SnapshotChanges(withGame, SnapshotTree(temp_.path())).empty());
    // Without this the final comparison with the snapshot from before the loop would report the
    // leftover game folders.
    fs::remove_all(game);
  }
  EXPECT_TRUE(SnapshotChanges(before, SnapshotTree(temp_.path())).empty());
}

// Names that only look like the refused ones are published, and the newest
// version is compared with, not an older one.
TEST_F(PackNamesTest, NamesThatOnlyLookLikeThemArePublished) {
  const fs::path v1 = Game("v1");
  WriteTestFile(v1 / "cfg", "a file in version 1 only");
  ASSERT_EQ(Pack(v1, 1).exitCode, 0);
  // Version 2 has no cfg at all. Version 3 may therefore make it a folder, which would be refused
  // if version 1 were the one compared with.
  ASSERT_EQ(Pack(Game("v2"), 2).exitCode, 0);

  const fs::path game = Game("v3");
  WriteTestFile(game / "cfg/b.txt", "a folder, where version 1 had a file");
  // Near misses of the refused names: a longer stem (CONSOLE), a number outside 1 to 9 (com10,
  // COM0), no number (LPT), or a blank that does not end a part (x .y).
  for (const char* name : {"CONSOLE.txt", "com10.dat", "LPT.txt", "nul_",
                           "con-x", "a.b.c", "x .y", "COM0", "Aux2"}) {
    WriteTestFile(game / name, name);
  }
  // 89 + 1 + 90 = 180 bytes, the longest name these tests expect to be accepted.
  WriteTestFile(game / (std::string(89, 'd') + "/" + std::string(90, 'f')),
                "180 bytes");
  const PublishRun run = Pack(game, 3);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace vellumtide
