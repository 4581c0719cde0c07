// Signed update trees through the real programs: versions published with
// `vellumtide-publish pack --sign` and the test key pair of this build tree,
// served by `vellumtide-publish serve`, and vellumtide-updater-signed (the
// updater with that pair's public key) in a player's game folder. Each row
// tampers with the published version 2 the way someone between the studio
// and the player could, and the updater must refuse it: the reason on its
// window and in its log, a failure report sent, nothing staged from it.
//
// The update host is the port the updater was built with, so each test
// serves it in a network namespace of its own (own_network.h).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "install/install_files.h"
#include "listing/installed_version.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/site/packed_file.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kRefused[] = "Update failed: update refused: ";

fs::path Version2(const fs::path& site) { return site / "update" / "2"; }

// The list's lines, split at CR LF; the last one is empty.
std::vector<std::string> ListLines(const std::string& list) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = list.find("\r\n", from)) != std::string::npos;
       from = at + 2) {
    lines.push_back(list.substr(from, at - from));
  }
  lines.push_back(list.substr(from));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
  }
  return text;
}

// The index of the list line of the file whose name ends in suffix (the
// list shortens names by their common prefix, never their end).
std::size_t LineOf(const std::vector<std::string>& lines,
                   const std::string& suffix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = lines[i].substr(0, lines[i].find(';'));
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return i;
    }
  }
  throw std::runtime_error("no list line for " + suffix);
}

// Re-signs version 2's statements with the test key, changed by edit: what
// only the studio could publish.
void Resign(const fs::path& site,
            const std::function<void(SignedList&)>& edit) {
  const fs::path sig = Version2(site) / kSignatureFileName;
  SignatureFileParse parsed = ParseSignatureFile(ReadTestFile(sig));
  ASSERT_TRUE(parsed.file) << parsed.error;
  edit(parsed.file->list);
  WriteTestFile(
      sig, WriteSignatureFile(parsed.file->list,
                              publish::LoadSigningKey(VT_TEST_SIGNING_KEY)));
}

struct Refusal;
void PrintTo(const Refusal& row, std::ostream* out);

struct Refusal {
  const char* name;
  // Tampers with the published site; the test's folder is given for
  // anything it needs to make.
  std::function<void(const fs::path& site, const fs::path& dir)> tamper;
  const char* reason;  // how the window's line goes on
};

const Refusal kRefusals[] = {
    {"OtherKey",
     [](const fs::path& site, const fs::path& dir) {
       const fs::path other = dir / "other-key";
       RunPublishTool({"keygen", "--out", other.string()});
       fs::remove_all(Version2(site));
       RunPublishTool({"pack", "--game", (dir / "versions/v2").string(),
                       "--version", "2", "--out", site.string(), "--previous",
                       (dir / "versions/v1").string(), "--sign",
                       other.string()});
     },
     "the version is signed with another key ("},
    {"OneByteOfTheList",
     [](const fs::path& site, const fs::path&) {
       const fs::path list = Version2(site) / "filelist";
       std::vector<std::string> lines = ListLines(ReadTestFile(list));
       std::string& line = lines[LineOf(lines, "version.txt")];
       char& digit = line[line.find(';') + 1];
       digit = digit == 'A' ? 'B' : 'A';
       WriteTestFile(list, JoinLines(lines));
     },
     "the file list differs from the signed one"},
    {"PackedFileWithItsListLine",
     [](const fs::path& site, const fs::path&) {
       // Another version.txt, packed, and its list line made to match it:
       // size and MD5 agree, so only the signature stands in the way.
       const std::string content = "2\nfrom somebody else\n";
       WriteTestFile(Version2(site) / "version.txt_",
                     publish::PackFile(content));
       const fs::path list = Version2(site) / "filelist";
       std::vector<std::string> lines = ListLines(ReadTestFile(list));
       std::string& line = lines[LineOf(lines, "version.txt")];
       line = line.substr(0, line.find(';')) + ";" +
              MD5Hex(content.data(), static_cast<std::int32_t>(content.size()))
                  .substr(0, 12) +
              ";" + std::to_string(publish::PackFile(content).size()) + ";" +
              std::to_string(content.size());
       WriteTestFile(list, JoinLines(lines));
     },
     "the file list differs from the signed one"},
    {"SignatureOfAnotherVersionReplayed",
     [](const fs::path& site, const fs::path&) {
       fs::copy_file(site / "update/1" / kSignatureFileName,
                     Version2(site) / kSignatureFileName,
                     fs::copy_options::overwrite_existing);
     },
     "the signature is for version 1, not 2"},
    {"Expired",
     [](const fs::path& site, const fs::path&) {
       Resign(site, [](SignedList& list) {
         list.expires = static_cast<std::int64_t>(std::time(nullptr)) - 60;
       });
     },
     "the signature expired at "},
    {"Missing",
     [](const fs::path& site, const fs::path&) {
       fs::remove(Version2(site) / kSignatureFileName);
     },
     "the signature file filelist.sig is missing"},
    {"TooLarge",
     [](const fs::path& site, const fs::path&) {
       WriteTestFile(Version2(site) / kSignatureFileName,
                     std::string(9 << 20, 'x'));
     },
     "the signature file filelist.sig is too large"},
    {"Truncated",
     [](const fs::path& site, const fs::path&) {
       const fs::path sig = Version2(site) / kSignatureFileName;
       const std::string text = ReadTestFile(sig);
       WriteTestFile(sig, text.substr(0, text.size() - 40));
     },
     "the signature file is malformed: "},
    {"GarbledDigest",
     [](const fs::path& site, const fs::path&) {
       // A well-formed file whose signed part changed by one digit.
       const fs::path sig = Version2(site) / kSignatureFileName;
       std::string text = ReadTestFile(sig);
       char& digit = text[text.find("\nfile ") + 6];
       digit = digit == '0' ? '1' : '0';
       WriteTestFile(sig, text);
     },
     "the signature does not match the signature file"},
    {"OlderThanTheInstalledVersion",
     [](const fs::path&, const fs::path& dir) {
       ASSERT_EQ(ReplaceGameFile((dir / "game").string(), kInstalledVersionName,
                                 InstalledVersionText(3)),
                 "");
     },
     "version 2 is older than the installed version 3"},
    {"GarbledBytes",
     [](const fs::path& site, const fs::path&) {
       WriteTestFile(Version2(site) / kSignatureFileName,
                     std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
     },
     "the signature file is malformed: "},
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class SignedUpdateTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    versions_ = MakeSampleVersions(dir_ / "versions", false);
    PublishVersions(versions_, site_, {"--sign", VT_TEST_SIGNING_KEY});
    InstallGame(versions_.v1, game_, "127.0.0.1:1");
  }

  // The signed updater run to version 2; waits for text on its window.
  std::unique_ptr<ChildProcess> RunUpdater(
      const std::string& text,
      const fs::path& updater = SignedUpdaterBinary()) {
    auto child = StartPlayerUpdater(game_, temp_, false, {"2"}, updater);
    const auto at = child->WaitForOutput(text);
    EXPECT_TRUE(at) << child->Output();
    return child;
  }

  static void Close(ChildProcess& updater) {
    updater.CloseInput();
    EXPECT_TRUE(ExitedWith(updater.Wait(), 0)) << updater.Output();
  }

  SampleVersions versions_;
};

class SignedUpdateRefusalTest : public SignedUpdateTest,
                                public ::testing::WithParamInterface<Refusal> {
};

TEST_P(SignedUpdateRefusalTest, IsRefusedReportedAndStagesNothing) {
  const Refusal& row = GetParam();
  row.tamper(site_, dir_.path());
  PublishServeProcess serve(site_, reports_, updatePort_);

  auto updater = RunUpdater(std::string(kRefused) + row.reason);
  ASSERT_TRUE(updater->WaitForOutput(kRetryButton));

  EXPECT_TRUE(AnyLineContains(
      UpdatingLog(), std::string("ERROR: Update refused: ") + row.reason));
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(reports_) && !fs::is_empty(reports_); }, 10s));
  Close(*updater);
  const std::string report =
      ReadTestFile(fs::directory_iterator(reports_)->path());
  EXPECT_EQ(report.rfind(std::string("update refused: ") + row.reason, 0), 0u)
      << report;
  // Nothing of the refused version was fetched, let alone staged.
  EXPECT_EQ(serve.Output().find("version.txt_"), std::string::npos);
  EXPECT_TRUE(!fs::exists(staging_) || fs::is_empty(staging_));
}

INSTANTIATE_TEST_SUITE_P(Tampered, SignedUpdateRefusalTest,
                         ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

TEST_F(SignedUpdateTest, APackedFileNotAsSignedIsNotStaged) {
  // Same packed length, list untouched: the list's signature holds, and
  // only the content's digest tells the file apart. The tree is packed
  // stored, not deflated, so that other bytes of the same length pack to
  // the listed length with the listed header.
  fs::remove_all(site_);
  fs::create_directories(site_);
  PublishVersions(versions_, site_,
                  {"--sign", VT_TEST_SIGNING_KEY, "--level", "0"});
  const std::string name = versions_.fetched.front();
  const fs::path packed = ListNamePath(Version2(site_), name + "_");
  const std::size_t packedSize = fs::file_size(packed);
  const std::size_t storedOverhead = publish::PackFile("", 0).size();
  ASSERT_GT(packedSize, storedOverhead);
  const std::string other =
      publish::PackFile(std::string(packedSize - storedOverhead, 'x'), 0);
  ASSERT_EQ(other.size(), packedSize);
  WriteTestFile(packed, other);
  PublishServeProcess serve(site_, reports_, updatePort_);

  auto updater = RunUpdater("Update failed: download error, please try later.");
  Close(*updater);

  EXPECT_TRUE(AnyLineContains(
      UpdatingLog(),
      "ERROR: Download refused: " + name + " differs from its signed content"));
  EXPECT_FALSE(fs::exists(ListNamePath(staging_, name)));
}

TEST_F(SignedUpdateTest, TheSameTreeSignedRightGoesThrough) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  auto updater = RunUpdater(kComplete);
  ASSERT_TRUE(updater->WaitForOutput(kUpdateButton));
  Close(*updater);

  EXPECT_NE(serve.Output().find("/update/2/filelist.sig"), std::string::npos);
  for (const std::string& name : versions_.fetched) {
    EXPECT_EQ(ReadTestFile(ListNamePath(staging_, name)),
              ReadTestFile(ListNamePath(versions_.v2, name)))
        << name;
  }
  EXPECT_TRUE(!fs::exists(reports_) || fs::is_empty(reports_));
}

// The whole cycle with a key: the updater leaves the list and its signature
// beside the staged files, the installer checks them with its own key,
// installs version 2 and records it, and the updater then refuses version 1.
TEST_F(SignedUpdateTest, TheInstallerChecksWhatTheUpdaterStagedAndRecordsIt) {
  fs::copy_file(SignedUpdaterBinary(), game_ / "InstallUpdate.exe",
                fs::copy_options::overwrite_existing);
  PublishServeProcess serve(site_, reports_, updatePort_);
  auto updater = RunUpdater(kUpdateButton);
  EXPECT_EQ(ReadTestFile(staging_ / kStagedSignatureName),
            ReadTestFile(Version2(site_) / kSignatureFileName));
  EXPECT_EQ(ReadTestFile(staging_ / kStagedListName),
            ReadTestFile(Version2(site_) / kFileListName));
  updater->Write("\n");
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  ASSERT_TRUE(updater->WaitForOutputEnd()) << updater->Output();

  EXPECT_EQ(TreeDifferences(
                versions_.v2, game_,
                {"server.txt", "GameUpdate.log", "updating.log",
                 "InstallUpdate.exe", kStartedFile, kInstalledVersionName}),
            std::vector<std::string>{});
  EXPECT_FALSE(AnyLineContains(GameUpdateLog(), "Skipping"));
  EXPECT_EQ(ReadTestFile(game_ / kInstalledVersionName),
            InstalledVersionText(2));

  auto back =
      StartPlayerUpdater(game_, temp_, false, {"1"}, SignedUpdaterBinary());
  EXPECT_TRUE(
      back->WaitForOutput(std::string(kRefused) +
                          "version 1 is older than the installed version 2"))
      << back->Output();
  Close(*back);
}

TEST_F(SignedUpdateTest, AnUpdaterWithoutAKeyNeverAsksForTheSignature) {
  fs::remove(Version2(site_) / kSignatureFileName);
  PublishServeProcess serve(site_, reports_, updatePort_);
  auto updater = RunUpdater(kComplete, UpdaterBinary());
  Close(*updater);

  EXPECT_EQ(serve.Output().find("filelist.sig"), std::string::npos);
  EXPECT_FALSE(AnyLineContains(UpdatingLog(), "refused"));
}

}  // namespace
}  // namespace vellumtide
