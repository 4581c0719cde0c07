// Roots of trust through the real programs: vellumtide-updater-rooted (built
// with the tests' root 1: root keys a, b, c, two of which must sign, and
// release key A) in a player's game folder, and a site served by
// `vellumtide-publish serve` whose chain of roots the studio extends with
// `root-init`, `root-sign` and `root-publish`.
//
// The update host is the port the updater was built with, so each test
// serves it in a network namespace of its own (own_network.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "listing/installed_version.h"
#include "support/e2e_fixture.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "tools/publish/sign/signing_key.h"
#include "trust/ed25519.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

const char kRefused[] = "Update failed: update refused: ";

fs::path TestRootKey(const std::string& name) {
  return fs::path(VT_TEST_ROOT_DIR) / (name + ".key");
}

std::string PublicOf(const fs::path& keyFile) {
  return PublicKeyText(publish::LoadSigningKey(keyFile).publicKey());
}

class RootTrustTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RunPublishTool({"keygen", "--out", releaseB_.string()});
    versions_ = MakeSampleVersions(dir_ / "versions", false);
    // Version 3, the studio's next, and 999, the attacker's: version 2
    // but for version.txt.
    for (const auto& [folder, text] :
         {std::pair{v3_, "3\nthe studio's next\n"},
          std::pair{v999_, "999\nthe attacker's\n"}}) {
      fs::copy(versions_.v2, folder, fs::copy_options::recursive);
      WriteTestFile(folder / "version.txt", text);
    }
    RunPublishTool({"root-publish", site_.string(),
                    (fs::path(VT_TEST_ROOT_DIR) / "root1").string()});
    PublishVersions(versions_, site_, {"--sign", TestRootKey("release-a")});
    InstallGame(versions_.v1, game_, "127.0.0.1:1");
    fs::copy_file(RootedUpdaterBinary(), game_ / "InstallUpdate.exe",
                  fs::copy_options::overwrite_existing);
  }

  // Packed against version 1, the game the player starts from.
  void Pack(const fs::path& game, const std::string& version,
            const fs::path& key) {
    RunPublishTool({"pack", "--game", game.string(), "--version", version,
                    "--out", site_.string(), "--previous",
                    versions_.v1.string(), "--sign", key.string()});
  }

  // Root 2: the same root keys, trusting release key B alone, signed by
  // signers (names of the tests' root keys).
  void PublishRoot2(const std::vector<std::string>& signers) {
    const fs::path root2 = dir_ / "root2";
    RunPublishTool({"root-init", "--out", root2.string(), "--version", "2",
                    "--threshold", "2", "--root-keys",
                    PublicOf(TestRootKey("root-a")) + "," +
                        PublicOf(TestRootKey("root-b")) + "," +
                        PublicOf(TestRootKey("root-c")),
                    "--release-keys", PublicOf(releaseB_)});
    for (const std::string& signer : signers) {
      RunPublishTool(
          {"root-sign", root2.string(), "--key", TestRootKey(signer).string()});
    }
    // root-publish refuses a root that falls short; a host may serve one.
    if (signers.size() < 2) {
      fs::copy_file(root2, site_ / kRootFolderName / "2");
    } else {
      RunPublishTool({"root-publish", site_.string(), root2.string()});
    }
  }

  // Runs the rooted updater to version and installs what it staged.
  void UpdateAndInstall(const std::string& version) {
    PublishServeProcess serve(site_, reports_, updatePort_);
    auto updater = StartPlayerUpdater(game_, temp_, false, {version},
                                      RootedUpdaterBinary());
    ASSERT_TRUE(updater->WaitForOutput(kUpdateButton)) << updater->Output();
    updater->Write("\n");
    EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
    ASSERT_TRUE(updater->WaitForOutputEnd()) << updater->Output();
  }

  // Runs the rooted updater to version, which it must refuse for reason.
  void ExpectRefused(const std::string& version, const std::string& reason) {
    PublishServeProcess serve(site_, reports_, updatePort_);
    auto updater = StartPlayerUpdater(game_, temp_, false, {version},
                                      RootedUpdaterBinary());
    ExpectFailedThenClosed(*updater, kRefused + reason);
    EXPECT_EQ(serve.Output().find("version.txt_"), std::string::npos);
  }

  std::string VersionText() const {
    return ReadTestFile(game_ / "version.txt");
  }

  SampleVersions versions_;
  fs::path v3_ = dir_ / "versions/v3";
  fs::path v999_ = dir_ / "versions/v999";
  fs::path releaseB_ = dir_ / "release-b.key";
};

// The studio's release key A leaks. Before the rotation the attacker's 999
// under A is taken, as any version the key signs would be; after it (root 2
// names only B) 999 is refused, the studio's 3 under B goes in below the
// record 999 left, and a host that hides root 2 cannot bring A back.
TEST_F(RootTrustTest, LeakedReleaseKeyDrill) {
  Pack(v999_, "999", TestRootKey("release-a"));
  UpdateAndInstall("999");
  ASSERT_EQ(VersionText(), "999\nthe attacker's\n");
  EXPECT_EQ(ReadTestFile(game_ / kInstalledVersionName),
            InstalledVersionText(999, PublicOf(TestRootKey("release-a"))));

  PublishRoot2({"root-a", "root-b"});
  Pack(v3_, "3", releaseB_);
  ExpectRefused("999",
                "the version is signed with a key root 2 does not "
                "trust (" +
                    PublicOf(TestRootKey("release-a")) + ")");
  UpdateAndInstall("3");
  EXPECT_EQ(TreeDifferences(v3_, game_,
                            {"server.txt", "GameUpdate.log", "updating.log",
                             "InstallUpdate.exe", kStartedFile,
                             kInstalledVersionName, kRootChainName}),
            std::vector<std::string>{});
  EXPECT_EQ(ReadTestFile(game_ / kInstalledVersionName),
            InstalledVersionText(3, PublicOf(releaseB_)));
  EXPECT_EQ(ReadTestFile(game_ / kRootChainName),
            ReadTestFile(site_ / kRootFolderName / "2"));

  // A host that serves the chain without root 2: the player's kept root 2
  // still refuses A, and the record (3 under B) still refuses below 3.
  fs::remove(site_ / kRootFolderName / "2");
  ExpectRefused("999",
                "the version is signed with a key root 2 does not "
                "trust (" +
                    PublicOf(TestRootKey("release-a")) + ")");
  ExpectRefused("2",
                "the version is signed with a key root 2 does not "
                "trust (" +
                    PublicOf(TestRootKey("release-a")) + ")");
  EXPECT_EQ(VersionText(), "3\nthe studio's next\n");
}

TEST_F(RootTrustTest, ARootSignedByTooFewKeysIsRefused) {
  PublishRoot2({"root-a"});
  Pack(v3_, "3", releaseB_);
  ExpectRefused("3",
                "root 2 is refused: signed by 1 of 2 keys of root 1 "
                "needed");
  // Nor did the installer keep anything.
  EXPECT_FALSE(fs::exists(game_ / kRootChainName));
  EXPECT_FALSE(fs::exists(game_ / kInstalledVersionName));
}

TEST_F(RootTrustTest, WithoutANewRootTheFirstRootsReleaseKeySigns) {
  UpdateAndInstall("2");
  EXPECT_EQ(VersionText(), ReadTestFile(versions_.v2 / "version.txt"));
  EXPECT_EQ(ReadTestFile(game_ / kInstalledVersionName),
            InstalledVersionText(2, PublicOf(TestRootKey("release-a"))));
  // No root beyond the built-in one: nothing to keep.
  EXPECT_FALSE(fs::exists(game_ / kRootChainName));
}

}  // namespace
}  // namespace vellumtide
