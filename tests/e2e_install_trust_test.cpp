// The installer through the real program: vellumtide-updater (no key) or
// vellumtide-updater-signed (the test key) as InstallUpdate.exe in a
// player's game folder, started with "-INSTALL" and a staging folder that
// holds version 2 of the sample game as the updater leaves it (the files,
// the deletion markers, the list and, with a key, its signature, published
// by `vellumtide-publish pack`). Each row then plants what a player could
// put there for an installer that may run as root: the installer leaves it
// out with its line and the failed-install message, and the game stays
// whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/staged_list.h"
#include "format/update_format.h"
#include "install/install_files.h"
#include "listing/installed_version.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

enum class Key { kNone, kBuiltIn };

// What the game folder holds beside the version's files.
const std::set<std::string> kOwnFiles = {"server.txt", "GameUpdate.log",
                                         "InstallUpdate.exe", kStartedFile,
                                         kInstalledVersionName};

struct Paths {
  fs::path staging;
  fs::path game;
  fs::path site;
};

struct Row;
void PrintTo(const Row& row, std::ostream* out);

struct Row {
  const char* name;
  std::function<void(const Paths&)> plant;
  // The staged entry left out, below the staging folder; "" when the whole
  // update is refused.
  const char* staged;
  // Why, without a key and with one.
  const char* whyUnsigned;
  const char* whySigned;
  // A file that keeps its version 1 content, "" for none.
  const char* keptFromVersion1;
};

// The launcher of version 2, one word changed, its length kept: only its
// digest tells it apart.
void PlantExecutable(const Paths& p) {
  std::string script = ReadTestFile(p.game / kGameProgram);
  const std::size_t at = script.find("started");
  ASSERT_NE(at, std::string::npos);
  script.replace(at, 7, "PWNED!!");
  WriteTestFile(p.staging / kGameProgram, script);
}

// A staged entry of its own; the installer leaves it out, with or without a
// key.
const Row kEntryRows[] = {
    {"UnlistedLibrary",
     [](const Paths& p) {
       WriteTestFile(p.staging / "libpreload.so",
                     "\x7F"
                     "ELF planted");
     },
     "libpreload.so", "it is not in the staged file list",
     "it is not in the signed file list", ""},
    {"ReplacedGameExecutable", PlantExecutable, kGameProgram,
     "its MD5 digest differs from the list's",
     "its content differs from the signed one", ""},
    {"MarkerTheListDoesNotHave",
     [](const Paths& p) {
       WriteTestFile(p.staging / "config/game.cfg_del", "");
     },
     "config/game.cfg_del", "it is not in the staged file list",
     "it is not in the signed file list", ""},
    {"StagedFileLongerThanListed",
     [](const Paths& p) {
       WriteTestFile(p.staging / "version.txt",
                     ReadTestFile(p.staging / "version.txt") + "and more\n");
     },
     "version.txt", "it is larger than the listed 17 bytes",
     "it is larger than the listed 17 bytes", "version.txt"},
};

// What only a signature can tell: nothing of the update is installed.
const Row kKeyRows[] = {
    {"TamperedSignature",
     [](const Paths& p) {
       const fs::path sig = p.staging / kStagedSignatureName;
       std::string text = ReadTestFile(sig);
       char& digit = text[text.find("\nfile ") + 6];
       digit = digit == '0' ? '1' : '0';
       WriteTestFile(sig, text);
     },
     "", "", "the signature does not match the signature file", ""},
    {"ListOfAnotherVersion",
     [](const Paths& p) {
       StageUpdateList(p.staging.string(),
                       ReadTestFile(p.site / "update/1/filelist"),
                       ReadTestFile(p.staging / kStagedSignatureName));
     },
     "", "", "the file list differs from the signed one", ""},
    {"VersionBelowTheRecord",
     [](const Paths& p) {
       ASSERT_EQ(ReplaceGameFile(p.game.string(), kInstalledVersionName,
                                 InstalledVersionText(3)),
                 "");
     },
     "", "", "version 2 is older than the installed version 3", ""},
    {"NoStagedList",
     [](const Paths& p) { fs::remove(p.staging / kStagedListName); }, "", "",
     "the staging folder holds no file list", ""},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class InstallTrustTest : public ::testing::TestWithParam<std::tuple<Key, Row>> {
 protected:
  void SetUp() override { Prepare(std::get<Key>(GetParam()) == Key::kBuiltIn); }

  void Prepare(bool keyed) {
    keyed_ = keyed;
    versions_ = MakeSampleVersions(dir_ / "versions", false);
    PublishVersions(
        versions_, paths_.site,
        keyed ? std::vector<std::string>{"--sign", VT_TEST_SIGNING_KEY}
              : std::vector<std::string>{});
    InstallGame(versions_.v1, paths_.game, "127.0.0.1:1");
    if (keyed) {
      fs::copy_file(SignedUpdaterBinary(), paths_.game / "InstallUpdate.exe",
                    fs::copy_options::overwrite_existing);
    }
    // As the updater leaves it once everything is downloaded.
    fs::create_directories(paths_.staging);
    fs::permissions(paths_.staging, fs::perms::owner_all);
    for (const std::string& name : versions_.fetched) {
      WriteTestFile(ListNamePath(paths_.staging, name),
                    ReadTestFile(ListNamePath(versions_.v2, name)));
    }
    for (const std::string& name : versions_.deleted) {
      WriteTestFile(ListNamePath(paths_.staging, name + kDeletionSuffix), "");
    }
    const fs::path published = paths_.site / "update/2";
    StageUpdateList(
        paths_.staging.string(), ReadTestFile(published / kFileListName),
        keyed ? ReadTestFile(published / kSignatureFileName) : std::string());
  }

  // The installer as the hand-off starts it; its output (the error box
  // without a display) once it and the game have ended.
  std::string RunInstaller() {
    ChildOptions options;
    options.program = paths_.game / "InstallUpdate.exe";
    options.args = {"-INSTALL", paths_.staging.string()};
    options.workingDir = paths_.game;
    options.env = {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt}};
    ChildProcess installer(options);
    EXPECT_TRUE(ExitedWith(installer.Wait(), 0)) << installer.Output();
    EXPECT_TRUE(installer.WaitForOutputEnd()) << installer.Output();
    EXPECT_EQ(ReadTestFile(paths_.game / kStartedFile).empty(), false)
        << "the game did not start";
    return installer.Output();
  }

  std::vector<std::string> Log() const {
    return LogTexts(paths_.game / "GameUpdate.log");
  }

  std::string Record() const {
    return ReadTestFile(paths_.game / kInstalledVersionName);
  }

  TempDir dir_;
  Paths paths_{dir_ / "temp/VellumtideUpdate", dir_ / "game", dir_ / "site"};
  SampleVersions versions_;
  bool keyed_ = false;
};

TEST_P(InstallTrustTest, LeavesOutWhatWasNotPublishedAndKeepsTheGameWhole) {
  const Row& row = std::get<Row>(GetParam());
  row.plant(paths_);
  if (HasFatalFailure()) return;
  const std::string recordBefore = Record();

  const std::string output = RunInstaller();

  const std::string why = keyed_ ? row.whySigned : row.whyUnsigned;
  std::string problem;
  if (*row.staged != '\0') {
    const std::string staged = (paths_.staging / row.staged).string();
    EXPECT_TRUE(AnyLineContains(Log(), "Skipping " + staged + ": " + why));
    problem = "1 staged file(s) were not installed, the first: " + staged +
              ": " + why;
    // Everything else of version 2 is in; the planted entry is not, and
    // does not stay staged to come back.
    std::vector<std::string> expected;
    if (*row.keptFromVersion1 != '\0') {
      expected.push_back(std::string("different: ") + row.keptFromVersion1);
    }
    EXPECT_EQ(TreeDifferences(versions_.v2, paths_.game, kOwnFiles), expected);
    EXPECT_FALSE(fs::exists(paths_.staging / row.staged));
  } else {
    problem = "update refused: " + why;
    EXPECT_EQ(TreeDifferences(versions_.v1, paths_.game, kOwnFiles),
              std::vector<std::string>{});
  }
  EXPECT_TRUE(
      AnyLineContains(Log(), "Update not installed in full: " + problem))
      << problem;
  EXPECT_NE(output.find("ERROR! The update was not installed in full:\r\n" +
                        problem + "\r\nThe game starts as it is."),
            std::string::npos)
      << output;
  // Only a complete install moves the floor.
  EXPECT_EQ(Record(), recordBefore);
}

std::string RowName(
    const ::testing::TestParamInfo<std::tuple<Key, Row>>& info) {
  return std::string(std::get<Key>(info.param) == Key::kNone ? "NoKey_"
                                                             : "Key_") +
         std::get<Row>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Entry, InstallTrustTest,
                         ::testing::Combine(::testing::Values(Key::kNone,
                                                              Key::kBuiltIn),
                                            ::testing::ValuesIn(kEntryRows)),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Whole, InstallTrustTest,
                         ::testing::Combine(::testing::Values(Key::kBuiltIn),
                                            ::testing::ValuesIn(kKeyRows)),
                         RowName);

class HonestInstallTest : public InstallTrustTest {
 protected:
  void SetUp() override {}
};

TEST_F(HonestInstallTest, WithAKeyInstallsVersion2AndRecordsIt) {
  Prepare(true);
  const std::string output = RunInstaller();

  EXPECT_EQ(TreeDifferences(versions_.v2, paths_.game, kOwnFiles),
            std::vector<std::string>{});
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  EXPECT_FALSE(AnyLineContains(Log(), "Skipping"));
  EXPECT_TRUE(AnyLineContains(Log(), "Deleting: tex040.png"));
  EXPECT_EQ(Record(), InstalledVersionText(2));
  // Consumed with the files.
  EXPECT_FALSE(fs::exists(paths_.staging / kStagedListName));
  EXPECT_FALSE(fs::exists(paths_.staging / kStagedSignatureName));
  // The updater now refuses version 1 from this game folder.
  EXPECT_EQ(RollbackRefusal(1, paths_.game.string()),
            "version 1 is older than the installed version 2");
}

TEST_F(HonestInstallTest, WithoutAKeyInstallsVersion2AndRecordsNothing) {
  Prepare(false);
  const std::string output = RunInstaller();

  EXPECT_EQ(TreeDifferences(versions_.v2, paths_.game, kOwnFiles),
            std::vector<std::string>{});
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  EXPECT_FALSE(AnyLineContains(Log(), "Skipping"));
  EXPECT_FALSE(fs::exists(paths_.game / kInstalledVersionName));
}

// Staged by an updater from before the staged list: without a key there is
// nothing to check against and everything is installed as it always was.
TEST_F(HonestInstallTest, WithoutAKeyOrAListEverythingStagedIsInstalled) {
  Prepare(false);
  fs::remove(paths_.staging / kStagedListName);
  WriteTestFile(paths_.staging / "extra.txt", "not in any list");
  const std::string output = RunInstaller();

  EXPECT_EQ(TreeDifferences(versions_.v2, paths_.game, kOwnFiles),
            std::vector<std::string>{"unexpected: extra.txt"});
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
}

}  // namespace
}  // namespace vellumtide
