// Changed files fetched as patches of their local copies, through the real
// engine against a loopback host: the patch used when it fits, and every
// way it can fail falling back to the whole file in the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec/patch_codec.h"
#include "format/update_format.h"
#include "listing/patch_list.h"
#include "support/engine_fixture.h"
#include "support/random_bytes.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

constexpr char kBigName[] = "data\\world.pak";
constexpr int kEarlier = 56;

// Creates missing folders and replaces a file that is already there, which the rows use to
// overwrite published files. Binary mode keeps the bytes as given, and the temporary stream is
// closed before the function returns.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The patch list's entry of a patch from `from` to `to`.
PatchEntry EntryOf(const std::string& from, const std::string& patch,
                   const std::string& to) {
  return PatchEntryOf(kBigName, kEarlier, from, patch, to);
}

// Sets up a local game holding the earlier content of one big file and a host serving the later
// one. No patch is published yet; each test does that itself before RunToRest. The members are
// public because the row functions below change them from outside the class.
class PatchUpdateTest : public EngineTest {
 public:
  PatchUpdateTest() {
    game = SampleGame(100);
    earlier = RandomBytes(300000, 1);
    later = earlier;
    later.replace(100000, 2048, RandomBytes(2048, 2));
    // The insert makes the published file 300500 bytes against 300000 locally, so the size alone
    // already shows that it changed.
    later.insert(200000, RandomBytes(500, 3));
    game.push_back({kBigName, earlier});
    WriteGame(game_.path(), game);
    published = game;
    // Relies on the big file having been pushed last; the other files stay the same on both sides.
    published.back().content = later;
    Serve(published);
    patch = MakePatch(earlier, later);
    entry = EntryOf(earlier, patch, later);
    UpdateSettings settings = Settings();
    settings.patches = true;
    RebuildForm(settings);
  }

  // Gives the row functions, which are not members, a name for the version being served.
  static constexpr int kPatchedVersion = kVersion;
  fs::path GamePath() const { return game_.path(); }
  fs::path VersionFolder() const {
    return site_.path() / "update" / std::to_string(kVersion);
  }
  std::string PatchPath() const {
    return "/update/" + std::to_string(kVersion) + "/" +
           PatchFileRelativePath(kBigName, kEarlier);
  }
  std::string PackedPath() const {
    return "/update/" + std::to_string(kVersion) + "/" +
           publish::PackedFileRelativePath(kBigName);
  }
  // Takes the patch bytes and the entries separately so that a row can make them disagree. The
  // list always carries the served version; a row that needs another writes over it afterwards.
  void PublishPatches(const std::string& patchBytes,
                      const std::vector<PatchEntry>& entries) {
    WriteFile(VersionFolder() / PatchFileRelativePath(kBigName, kEarlier),
              patchBytes);
    WriteFile(VersionFolder() / kPatchListName,
              FormatPatchList(PatchList{kVersion, entries}));
  }
  // Tells whether the path was asked for, not whether the answer was good: a patch missing on the
  // host still counts.
  bool Fetched(const std::string& path) const {
    const std::vector<std::string> paths = GetPaths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  std::vector<SampleFile> game;
  std::vector<SampleFile> published;
  std::string earlier;
  std::string later;
  std::string patch;
  PatchEntry entry;
};

TEST_F(PatchUpdateTest, AChangedFileArrivesAsItsPatch) {
  PublishPatches(patch, {entry});
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate) << Log();
  EXPECT_TRUE(Fetched(PatchPath()));
  EXPECT_FALSE(Fetched(PackedPath()));
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), kBigName)), later);
  // Random content hardly packs, so the whole file stays near 300500 bytes, while the patch
  // carries about 2048 + 500 changed ones. That leaves ample room for the factor of ten.
  const std::string packed = publish::PackFile(later);
  EXPECT_LT(patch.size() * 10, packed.size());
  // What the window counts is what came down the line.
  EXPECT_EQ(table().downloadSize, static_cast<std::int64_t>(patch.size()));
  EXPECT_NE(Log().find("Patches: downloaded " + std::to_string(patch.size()) +
                       " bytes instead of " + std::to_string(packed.size())),
            std::string::npos)
      << Log();
}

// Every way a patch can fail ends with the whole file, in the same run, and
// one line that names the file and why.
struct FallbackRow {
  // Also becomes the test's name, through the generator at the end of the instantiation.
  const char* name;
  // Runs after the fixture is built and before the engine starts, and leaves the disk and the host
  // in the state to be tested.
  std::function<void(PatchUpdateTest&)> arrange;
  // False where the patch is ruled out before any request for it, true where the fault shows up
  // only during or after the download.
  bool patchFetched;
  std::string line;  // "" when the patch list says why
};

class PatchFallbackTest : public PatchUpdateTest,
                          public ::testing::WithParamInterface<FallbackRow> {};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of FallbackRow;
// without it a failing row would be printed as raw bytes.
void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }

TEST_P(PatchFallbackTest, TheWholeFileComesInstead) {
  GetParam().arrange(*this);
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate) << Log();
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), kBigName)), later);
  EXPECT_TRUE(Fetched(PackedPath()));
  EXPECT_EQ(Fetched(PatchPath()), GetParam().patchFetched);
  EXPECT_NE(Log().find(GetParam().line), std::string::npos) << Log();
}

// Start of the log line for a patch that was chosen and then given up; the rows add the reason.
// Where the list itself is refused, the line starts with "Patches not used" instead.
const std::string kNotUsed =
    std::string("Patch of ") + kBigName + " not used: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, PatchFallbackTest,
    ::testing::Values(
        FallbackRow{"LocalFileModified",
                    [](PatchUpdateTest& t) {
                      t.PublishPatches(t.patch, {t.entry});
                      // Same size as the earlier file but other content, so it no longer has the
                      // source MD5 in the entry and the patch is not asked for.
                      WriteFile(NativePath(t.GamePath(), kBigName),
                                RandomBytes(300000, 9));
                    },
                    false, "world.pak size mismatch"},
        FallbackRow{"CorruptPatch",
                    [](PatchUpdateTest& t) {
                      std::string flipped = t.patch;
                      // Flips one bit and keeps the length, so the size in the entry still fits
                      // and the digest has to tell.
                      flipped[flipped.size() / 2] ^= 0x10;
                      t.PublishPatches(flipped, {t.entry});
                    },
                    true, kNotUsed + "the patch is not the one listed"},
        FallbackRow{"MissingPatch",
                    [](PatchUpdateTest& t) {
                      t.PublishPatches(t.patch, {t.entry});
                      // The list still names the patch, so the engine asks for it and gets an
                      // error from the host.
                      fs::remove(t.VersionFolder() /
                                 PatchFileRelativePath(kBigName, kEarlier));
                    },
                    true, kNotUsed + "its download failed"},
        FallbackRow{"TruncatedPatchList",
                    [](PatchUpdateTest& t) {
                      t.PublishPatches(t.patch, {t.entry});
                      const std::string text = FormatPatchList(PatchList{
                          PatchUpdateTest::kPatchedVersion, {t.entry}});
                      // Twenty characters take the line end, the 14-character name, the blank
                      // before it and four digits of the last digest. The missing line end is what
                      // gets reported, not the short digest.
                      WriteFile(t.VersionFolder() / kPatchListName,
                                text.substr(0, text.size() - 20));
                    },
                    false,
                    "Patches not used: the patch list is malformed: line 3: "
                    "no line end"},
        FallbackRow{"PatchListOfAnotherVersion",
                    [](PatchUpdateTest& t) {
                      // The empty list written here is replaced at once; this call is for the
                      // patch file. Version 99 is above 56, so the entry stays valid and the
                      // version is the one thing wrong.
                      t.PublishPatches(t.patch, {});
                      WriteFile(t.VersionFolder() / kPatchListName,
                                FormatPatchList(PatchList{99, {t.entry}}));
                    },
                    false,
                    "Patches not used: the patch list is for version 99"},
        FallbackRow{"ResultOtherThanListed",
                    [](PatchUpdateTest& t) {
                      // A patch of the right source that makes another file
                      // of the same size, listed as what it makes.
                      std::string other = t.later;
                      other[10] ^= 1;
                      const std::string wrong = MakePatch(t.earlier, other);
                      // Built from the wrong patch and its own result, so patch, source and result
                      // all agree with the entry. The mismatch shows only against the published
                      // file list.
                      PatchEntry e = EntryOf(t.earlier, wrong, other);
                      t.PublishPatches(wrong, {e});
                    },
                    true, kNotUsed + "unpacked file does not match the list"},
        FallbackRow{"LocalFileOtherThanTheSource",
                    [](PatchUpdateTest& t) {
                      // The MD5 prefix the check matches on, but not the
                      // content the patch list names.
                      PatchEntry e = t.entry;
                      // The MD5 stays right, so the patch is still chosen and downloaded; the
                      // SHA-256 of the local file then stops it.
                      e.sourceSha256 = std::string(64, '0');
                      t.PublishPatches(t.patch, {e});
                    },
                    true, kNotUsed + "the local file changed"},
        FallbackRow{"NoPatchList", [](PatchUpdateTest&) {}, false,
                    "world.pak size mismatch"}),
    [](const ::testing::TestParamInfo<FallbackRow>& info) {
      // GoogleTest requires these names to be unique and made of letters, digits and underscores,
      // so a new row's name must keep to that.
      return std::string(info.param.name);
    });

// Without the setting nothing is asked for beyond the whole files.
TEST_F(PatchUpdateTest, WithoutTheSettingNoPatchIsAskedFor) {
  PublishPatches(patch, {entry});
  // Replaces the form the fixture's constructor built with patches on. The patch is published all
  // the same, so its absence cannot be the reason for the whole file.
  RebuildForm(Settings());
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate) << Log();
  for (const std::string& path : GetPaths()) {
    EXPECT_EQ(path.find("patch"), std::string::npos) << path;
  }
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), kBigName)), later);
}

}  // namespace
}  // namespace vellumtide
