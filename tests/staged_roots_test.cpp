// The installer built with a root of trust: it walks the roots kept beside
// the game and those staged from its own built-in root, checks the staged
// list's signature under the newest, and counts the installed-version
// record only while that root trusts the key the record names.
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

#include "format/update_format.h"
#include "install/install_files.h"
#include "install/staged_manifest.h"
#include "listing/installed_version.h"
#include "support/temp_dir.h"
#include "support/test_roots.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

// The exact bytes matter, line end included, because the signature covers their hash.
const std::string kList = "Vellumtide.exe;0123456789AB;2;1\r\n";

// Signs the version together with the hash of the list, which is computed from kList, so a change
// to the list needs no second edit here.
std::string Signature(std::int32_t version, const Ed25519KeyPair& release) {
  SignedList list;
  list.version = version;
  list.listSha256 = Sha256(kList.data(), kList.size());
  list.files.push_back({"Vellumtide.exe", Sha256("MZ", 2)});
  return WriteSignatureFile(list, release);
}

std::string KeyText(const Ed25519KeyPair& key) {
  return PublicKeyText(key.publicKey());
}

// One installer run: what lies in the two folders and how it must end. The name also becomes part
// of the test's name, so it must be unique and made of letters, digits and underscores.
struct ManifestRow {
  const char* name;
  // Version 3's signer (true: release key B, else A); the roots staged and
  // kept ("" for none); the record beside the game ("" for none).
  bool signedByB;
  std::string staged;
  std::string kept;
  std::string record;
  // "" or how the refusal begins.
  std::string refusal;
};

// GoogleTest finds this by its name and prints the row's name in messages instead of the bytes of
// the struct.
void PrintTo(const ManifestRow& row, std::ostream* out) { *out << row.name; }

std::vector<ManifestRow> Rows() {
  const TestRootKeys& k = TheTestRootKeys();
  const std::string root2 = TestRoot(2, k.releaseB);
  // Root 1 trusts release key A; root 2 trusts B and drops A. A third argument of 1 leaves root 2
  // with one signature where root 1 asks for two. In the record rows the signed version is 3: a
  // record of 999 under the dropped key A does not count, while a record of 5 under B, or without
  // a key, refuses it as older.
  return {
      {"StagedRotation", true, root2, "", "", ""},
      {"FirstRootsKey", false, "", "", "", ""},
      {"RotationNotStaged", true, "", "", "",
       "the version is signed with a key root 1 does not trust"},
      {"StagedRootSignedByTooFew", true, TestRoot(2, k.releaseB, 1), "", "",
       "the staged roots are refused: root 2 is refused: signed by 1 of 2 "
       "keys of root 1 needed"},
      {"KeptRotationHoldsWithoutStaged", false, "", root2, "",
       "the version is signed with a key root 2 does not trust"},
      {"KeptRootDamaged", true, root2, TestRoot(2, k.releaseB, 1), "",
       "the kept roots "},
      {"RecordOfADroppedKeyLifted", true, root2, "",
       InstalledVersionText(999, KeyText(k.releaseA)), ""},
      {"RecordOfATrustedKeyHolds", true, root2, "",
       InstalledVersionText(5, KeyText(k.releaseB)),
       "version 3 is older than the installed version 5"},
      {"RecordWithoutAKeyHolds", true, root2, "", InstalledVersionText(5),
       "version 3 is older than the installed version 5"},
  };
}

class StagedRootsTest : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(StagedRootsTest, TheSignatureHoldsUnderTheInstallersOwnWalk) {
  const ManifestRow& row = GetParam();
  const TestRootKeys& k = TheTestRootKeys();
  TempDir staging;
  TempDir game;
  WriteTestFile(staging / kStagedListName, kList);
  WriteTestFile(staging / kStagedSignatureName,
                Signature(3, row.signedByB ? k.releaseB : k.releaseA));
  if (!row.staged.empty()) WriteTestFile(staging / kRootChainName, row.staged);
  if (!row.kept.empty()) {
    // ReplaceGameFile answers "" on success, so a failure here prints its reason.
    ASSERT_EQ(ReplaceGameFile(game.str(), kRootChainName, row.kept), "");
  }
  if (!row.record.empty()) {
    ASSERT_EQ(ReplaceGameFile(game.str(), kInstalledVersionName, row.record),
              "");
  }
  TStagedFolder folder(staging.str());
  // Root 1 is handed in as the built-in root where the walk starts; root 2 can come only from the
  // staging or the game folder.
  const TStagedManifest manifest(folder, "", TestRoot(1, k.releaseA),
                                 game.str(), std::time(nullptr));

  // Compares only as many characters as the row gives: "the kept roots " checks the first 15 and
  // leaves the rest open.
  EXPECT_EQ(manifest.refusal().substr(0, row.refusal.size()), row.refusal)
      << manifest.refusal();
  // Needed because an empty expectation matches the start of any refusal; this line demands that
  // there is none.
  EXPECT_EQ(manifest.refusal().empty(), row.refusal.empty())
      << manifest.refusal();
  if (row.refusal.empty()) {
    EXPECT_EQ(manifest.signedVersion(), 3);
    EXPECT_EQ(manifest.signerKey(),
              KeyText(row.signedByB ? k.releaseB : k.releaseA));
    // The roots are handed on byte for byte, or "" when none were staged.
    EXPECT_EQ(manifest.takenRoots(), row.staged);
    std::string why;
    EXPECT_NE(manifest.Find("", "Vellumtide.exe", &why), nullptr) << why;
  } else {
    std::string why;
    // A refused manifest gives out no entry, even for a file the list names.
    EXPECT_EQ(manifest.Find("", "Vellumtide.exe", &why), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, StagedRootsTest,
                         ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vellumtide
