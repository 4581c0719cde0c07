// Patches through the real programs: two versions packed with
// `vellumtide-publish pack --sign`, which patches the files that changed,
// served by `vellumtide-publish serve`, and the signed updater that fetches
// patches in a player's game folder at version 1. Each row leaves the site
// as published or spoils its patches; either way version 2's files are
// staged, through the patch or whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "listing/patch_list.h"
#include "support/child_process.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "tools/publish/sign/signing_key.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

constexpr char kArchive[] = "data/world.pak";

// Whether serve's request log has a GET of path itself (not of a longer
// name that begins with it).
bool Served(const std::string& log, const std::string& path) {
  const std::string get = "GET " + path;
  for (std::size_t at = log.find(get); at != std::string::npos;
       at = log.find(get, at + 1)) {
    const char next = log[at + get.size()];
    if (next == '"' || next == ' ') return true;
  }
  return false;
}

struct PatchRow {
  const char* name;
  // Spoils the published version 2 (the site's folder is given).
  std::function<void(const fs::path& version2)> spoil;
  bool patched;      // the archive came as its patch
  std::string line;  // a line the run logs
};

void PrintTo(const PatchRow& row, std::ostream* out) { *out << row.name; }

class PatchesEndToEndTest : public EndToEndTest,
                            public ::testing::WithParamInterface<PatchRow> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const fs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
    for (int i = 1; i <= 110; ++i) {
      WriteTestFile(v1 / ("data/file" + std::to_string(i) + ".dat"),
                    RandomBytes(200 + 13 * i, i));
    }
    const std::string archive = RandomBytes(2 << 20, 1000);
    WriteTestFile(v1 / kArchive, archive);
    WriteTestFile(v1 / "version.txt", "1\n");
    fs::copy(v1, v2, fs::copy_options::recursive);
    std::string changed = archive;
    for (std::size_t at : {100000u, 900000u, 1700000u}) {
      changed.replace(at, 4096, RandomBytes(4096, static_cast<unsigned>(at)));
    }
    WriteTestFile(v2 / kArchive, changed);
    WriteTestFile(v2 / "version.txt", "2\n");
    for (const auto& [version, folder] : {std::pair{"1", v1}, {"2", v2}}) {
      RunPublishTool({"pack", "--game", folder.string(), "--version", version,
                      "--out", site_.string(), "--sign", VT_TEST_SIGNING_KEY});
    }
    expected_ = changed;
    serve_ =
        std::make_unique<PublishServeProcess>(site_, reports_, updatePort_);
    InstallGame(v1, game_, serve_->hostPort());
  }

  std::string expected_;
  std::unique_ptr<PublishServeProcess> serve_;
};

TEST_P(PatchesEndToEndTest, VersionTwoIsStaged) {
  const fs::path version2 = site_ / "update" / "2";
  ASSERT_TRUE(fs::exists(version2 / kPatchListName));
  GetParam().spoil(version2);
  auto updater =
      StartPlayerUpdater(game_, temp_, false, {}, PatchesUpdaterBinary());
  ASSERT_TRUE(updater->WaitForOutput(kUpdateButton)) << updater->Output();
  updater->CloseInput();
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  EXPECT_EQ(ReadTestFile(staging_ / kArchive), expected_);
  const std::string served = serve_->Output();
  EXPECT_EQ(Served(served, "/update/2/data/world.pak_"), !GetParam().patched)
      << served;
  EXPECT_TRUE(Served(served, "/update/2/" +
                                 PatchFileRelativePath("data\\world.pak", 1)) ||
              !GetParam().patched)
      << served;
  bool logged = false;
  for (const std::string& line : UpdatingLog()) {
    logged = logged || line.find(GetParam().line) != std::string::npos;
  }
  EXPECT_TRUE(logged) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PatchesEndToEndTest,
    ::testing::Values(
        PatchRow{"AsPublished", [](const fs::path&) {}, true,
                 "Patches: downloaded "},
        PatchRow{"PatchListTampered",
                 [](const fs::path& version2) {
                   // Another name, still well formed.
                   const fs::path list = version2 / kPatchListName;
                   std::string text = ReadTestFile(list);
                   text.replace(text.find("world.pak\n"), 9, "world.paK");
                   WriteTestFile(list, text);
                 },
                 false,
                 "Patches not used: its signature patchlist.sig is refused: "
                 "the patch list differs from the signed one"},
        // Signed as pack signed patch lists before they had a kind of
        // their own (a file list's first line).
        PatchRow{"PatchSignedInTheEarlierForm",
                 [](const fs::path& version2) {
                   const fs::path sig = version2 / kPatchSignatureName;
                   const SignedList list =
                       ParseSignatureFile(ReadTestFile(sig)).file->list;
                   fs::remove(sig);
                   WriteTestFile(
                       sig, WriteSignatureFile(list, publish::LoadSigningKey(
                                                         VT_TEST_SIGNING_KEY)));
                 },
                 false,
                 "Patches not used: its signature patchlist.sig is refused: it "
                 "is a file list's signature, not a patch list's"},
        PatchRow{
            "PatchSignatureMissing",
            [](const fs::path& version2) {
              fs::remove(version2 / kPatchSignatureName);
            },
            false,
            "Patches not used: its signature patchlist.sig is refused: it is "
            "missing"},
        PatchRow{"PatchReplaced",
                 [](const fs::path& version2) {
                   const fs::path patch =
                       version2 / PatchFileRelativePath("data\\world.pak", 1);
                   std::string bytes = ReadTestFile(patch);
                   bytes[bytes.size() / 2] ^= 0x20;
                   WriteTestFile(patch, bytes);
                 },
                 false,
                 "Patch of data\\world.pak not used: the patch is not the one "
                 "listed"}),
    [](const ::testing::TestParamInfo<PatchRow>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vellumtide
