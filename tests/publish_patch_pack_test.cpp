// pack's patches: made from the newest K earlier versions in the site for
// files that changed, kept only when they save at least half, never made
// from an earlier packed file that does not hold what its list states, and
// signed like the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "codec/patch_codec.h"
#include "listing/patch_list.h"
#include "support/publish_program.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/studio_fixture.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/patch/patch_maker.h"
#include "tools/publish/sign/signing_key.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using publish::PackGame;
using publish::PackOptions;
using publish::PackResult;

constexpr char kEdited[] = "data\\a.pak";    // a few KiB edited per version
constexpr char kRewritten[] = "data/b.pak";  // new random bytes per version
constexpr char kSame[] = "data/same.bin";

// data/a.pak of a version: the same random base with one 2 KiB rewrite per
// version so far, so that every version's copy differs from every other's.
std::string EditedContent(int version) {
  std::string content = RandomBytes(256 * 1024, 1);
  for (int v = 1; v <= version; ++v) {
    content.replace(static_cast<std::size_t>(v) * 50000, 2048,
                    RandomBytes(2048, 100 + static_cast<unsigned>(v)));
  }
  return content;
}

class PatchPackTest : public StudioTest {
 protected:
  // The game of version into its own folder.
  fs::path Game(int version) {
    const fs::path game = temp_ / ("game" + std::to_string(version));
    if (fs::exists(game)) return game;
    fs::copy(game_, game, fs::copy_options::recursive);
    WriteTestFile(game / "data/a.pak", EditedContent(version));
    WriteTestFile(game / kRewritten,
                  RandomBytes(64 * 1024, 200 + static_cast<unsigned>(version)));
    WriteTestFile(game / kSame, RandomBytes(50 * 1024, 300));
    return game;
  }

  // Version of the game as content (its own by default) into site.
  PackResult Pack(const fs::path& site, int version, int patchVersions,
                  bool sign = false, int content = 0) {
    PackOptions o;
    o.game = Game(content ? content : version);
    o.site = site;
    o.version = version;
    o.patchVersions = patchVersions;
    if (sign) {
      o.signingKey.emplace(publish::LoadSigningKey(key_));
      o.expires = 2000000000;
    }
    return PackGame(o);
  }

  // Versions 1 to 3 into site, without patches of their own.
  void PackEarlier(const fs::path& site) {
    for (int v = 1; v <= 3; ++v) Pack(site, v, 0);
  }

  static PatchList ReadPatchList(const fs::path& site, int version) {
    const PatchListParse parse = ParsePatchList(
        ReadTestFile(site / "update" / std::to_string(version) / "patchlist"));
    EXPECT_TRUE(parse.list) << parse.error;
    return parse.list.value_or(PatchList());
  }

  // The "_from" files of a version folder, relative to it.
  static std::set<std::string> PatchFiles(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string rel = fs::relative(e.path(), folder).string();
      if (rel.find("_from") != std::string::npos) files.insert(rel);
    }
    return files;
  }
};

TEST_F(PatchPackTest, PatchesComeFromTheNewestKVersionsForChangedFilesOnly) {
  const struct {
    int k;
    std::vector<std::int32_t> froms;  // newest first
  } cases[] = {{1, {3}}, {2, {3, 2}}, {3, {3, 2, 1}}, {5, {3, 2, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("K=" + std::to_string(c.k));
    const fs::path site = temp_ / ("site-k" + std::to_string(c.k));
    PackEarlier(site);
    const PackResult result = Pack(site, 4, c.k);
    EXPECT_EQ(result.patchSkipped, std::vector<std::string>());
    const PatchList list = ReadPatchList(site, 4);
    EXPECT_EQ(list.version, 4);
    // Nothing for the unchanged files, nothing for the rewritten one (its
    // patch is as large as the file), one per earlier version for a.pak.
    std::vector<std::int32_t> froms;
    std::set<std::string> expectedFiles;
    const std::string target = EditedContent(4);
    for (const PatchEntry& p : list.patches) {
      SCOPED_TRACE(p.fromVersion);
      EXPECT_EQ(p.name, kEdited);
      froms.push_back(p.fromVersion);
      const std::string rel = "data/a.pak_from" + std::to_string(p.fromVersion);
      expectedFiles.insert(rel);
      const std::string patch = ReadTestFile(site / "update/4" / rel);
      const std::string source = EditedContent(p.fromVersion);
      EXPECT_EQ(p.sourceSize, static_cast<std::int64_t>(source.size()));
      EXPECT_EQ(p.sourceMd5, publish::PatchSourceMd5(source));
      EXPECT_EQ(p.sourceMd5.size(), 32u);
      EXPECT_EQ(p.sourceSha256,
                Sha256Hex(Sha256(source.data(), source.size())));
      EXPECT_EQ(p.patchSize, static_cast<std::int64_t>(patch.size()));
      EXPECT_EQ(p.patchSha256, Sha256Hex(Sha256(patch.data(), patch.size())));
      EXPECT_EQ(p.resultSize, static_cast<std::int64_t>(target.size()));
      EXPECT_EQ(p.resultSha256,
                Sha256Hex(Sha256(target.data(), target.size())));
      // The edits of versions from+1..4 are a few KiB against 256 KiB.
      EXPECT_LT(patch.size(), 16u * 1024);
      std::string made(target.size(), '\0');
      EXPECT_EQ(ApplyPatch(source, patch, made.data(), made.size()), "");
      EXPECT_TRUE(made == target);
    }
    EXPECT_EQ(froms, c.froms);
    EXPECT_EQ(result.patchCount, static_cast<std::int64_t>(c.froms.size()));
    EXPECT_EQ(PatchFiles(site / "update/4"), expectedFiles);
  }
}

// A first version, K = 0 and a version in which nothing changed write the
// version exactly as a pack that knows nothing of patches: no patch list, no
// patch, the same files and bytes.
TEST_F(PatchPackTest, WithoutAPatchToMakeTheVersionIsAsWithoutPatches) {
  const fs::path first = temp_ / "first";
  const fs::path none = temp_ / "none";
  const fs::path unchanged = temp_ / "unchanged";
  Pack(first, 4, 3);
  PackEarlier(none);
  Pack(none, 4, 0);
  Pack(unchanged, 4, 0);
  Pack(unchanged, 5, 3, false, 4);

  const TreeSnapshot expected = SnapshotTree(first / "update/4");
  EXPECT_EQ(expected.count("filelist"), 1u);
  for (const fs::path& folder :
       {first / "update/4", none / "update/4", unchanged / "update/4"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(SnapshotChanges(expected, SnapshotTree(folder)),
              std::vector<std::string>());
  }
  EXPECT_EQ(SnapshotTree(unchanged / "update/5").count("patchlist"), 0u);
  EXPECT_EQ(PatchFiles(unchanged / "update/5"), std::set<std::string>());
}

// An earlier packed file that does not unpack to what its list states is
// never patched from; the other versions' patches are made all the same.
TEST_F(PatchPackTest, AnEarlierFileThatDoesNotMatchItsListIsSkipped) {
  const struct {
    const char* name;
    std::optional<std::string> (*damage)(std::string);
    const char* why;
  } cases[] = {
      {"a flipped byte",
       [](std::string b) -> std::optional<std::string> {
         b[b.size() / 2] ^= 0x20;
         return b;
       },
       "cannot unpack"},
      {"cut short",
       [](std::string b) -> std::optional<std::string> {
         b.resize(b.size() - 10);
         return b;
       },
       "bytes, the list states"},
      {"missing",
       [](std::string) -> std::optional<std::string> { return std::nullopt; },
       "has 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path site = temp_ / ("site-" + std::string(c.name));
    PackEarlier(site);
    const fs::path damaged = site / "update/2/data/a.pak_";
    const std::optional<std::string> bytes = c.damage(ReadTestFile(damaged));
    fs::remove(damaged);
    if (bytes) WriteTestFile(damaged, *bytes);

    const PackResult result = Pack(site, 4, 3);
    ASSERT_EQ(result.patchSkipped.size(), 1u);
    const std::string& line = result.patchSkipped.front();
    EXPECT_TRUE(line.starts_with("no patch of data\\a.pak from version 2: "))
        << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    std::vector<std::int32_t> froms;
    for (const PatchEntry& p : ReadPatchList(site, 4).patches)
      froms.push_back(p.fromVersion);
    EXPECT_EQ(froms, (std::vector<std::int32_t>{3, 1}));
    EXPECT_EQ(PatchFiles(site / "update/4"),
              (std::set<std::string>{"data/a.pak_from1", "data/a.pak_from3"}));
  }
}

TEST_F(PatchPackTest, ASignedVersionSignsItsPatches) {
  PackEarlier(site_);
  Pack(site_, 4, 3, true);
  const fs::path folder = site_ / "update/4";
  const std::string list = ReadTestFile(folder / "patchlist");
  const std::string signature = ReadTestFile(folder / "patchlist.sig");
  const Ed25519PublicKey key = publish::LoadSigningKey(key_).publicKey();
  const SignedListCheck check = VerifySignedList(
      signature, key, list, 4, 1900000000, SignatureKind::kPatchList);
  ASSERT_TRUE(check.ok()) << check.reason;
  EXPECT_EQ(VerifySignedList(signature, key, list, 4, 1900000000).verdict,
            SignedListVerdict::kOtherKind);
  const PatchList patches = ReadPatchList(site_, 4);
  ASSERT_EQ(patches.patches.size(), 3u);
  for (const PatchEntry& p : patches.patches) {
    const std::string patch = ReadTestFile(
        folder / ("data/a.pak_from" + std::to_string(p.fromVersion)));
    const std::string name = p.name + "_from" + std::to_string(p.fromVersion);
    EXPECT_EQ(
        SignedContentRefusal(check.files, name, patch.data(), patch.size()),
        "");
    std::string flipped = patch;
    flipped[0] ^= 1;
    EXPECT_NE(
        SignedContentRefusal(check.files, name, flipped.data(), flipped.size()),
        "");
  }
  // Bound to the version, expiring with its list.
  const SignatureFile parsed = *ParseSignatureFile(signature).file;
  const SignatureFile listSigned =
      *ParseSignatureFile(ReadTestFile(folder / "filelist.sig")).file;
  EXPECT_EQ(parsed.list.version, 4);
  EXPECT_EQ(parsed.list.expires, listSigned.list.expires);
  EXPECT_EQ(parsed.list.files.size(), 3u);
  EXPECT_FALSE(VerifySignedList(signature, key, list, 5, 1900000000,
                                SignatureKind::kPatchList)
                   .ok());
}

// verify and resign as programs on a signed version with patches.
class PatchVerifyTest : public PatchPackTest {
 protected:
  PatchVerifyTest() {
    for (int v = 1; v <= 4; ++v) {
      const PublishRun pack = RunPublishProgram(
          {"pack", "--game", Game(v).string(), "--version", std::to_string(v),
           "--out", site_.string(), "--sign", key_.string(), "--quiet"});
      EXPECT_EQ(pack.exitCode, 0) << pack.err;
      if (v == 4) {
        EXPECT_NE(pack.out.find("Made 3 patches"), std::string::npos)
            << pack.out;
      }
    }
  }

  PublishRun Verify(const fs::path& site) {
    return RunPublishProgram(
        {"verify", site.string(), "--version", "4", "--key", publicKey_});
  }
};

TEST_F(PatchVerifyTest, VerifyAppliesEveryPatchAndCatchesFaults) {
  const PublishRun good = Verify(site_);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("Patches verified: 3\n"), std::string::npos)
      << good.out;

  const fs::path patch3 = "update/4/data/a.pak_from3";
  // The patch list with the first patch's result digest replaced, signed
  // again so that only the digest is wrong.
  auto wrongResult = [this](const fs::path& site) {
    const fs::path list = site / "update/4/patchlist";
    std::string text = ReadTestFile(list);
    const std::string right = ReadPatchList(site, 4).patches[0].resultSha256;
    text.replace(text.find(right), right.size(), std::string(64, 'a'));
    fs::remove(list);
    WriteTestFile(list, text);
    fs::remove(site / "update/4/patchlist.sig");
    WriteTestFile(
        site / "update/4/patchlist.sig",
        WriteSignatureFile(publish::PatchSignedList(text, 4, std::nullopt),
                           publish::LoadSigningKey(key_),
                           SignatureKind::kPatchList));
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error;
  } cases[] = {
      {"a flipped patch byte",
       [&](const fs::path& site) {
         std::string bytes = ReadTestFile(site / patch3);
         bytes[bytes.size() / 2] ^= 1;
         fs::remove(site / patch3);
         WriteTestFile(site / patch3, bytes);
       },
       "patch data\\a.pak_from3: the patch file's SHA-256 is not the listed "
       "one"},
      {"a missing patch",
       [&](const fs::path& site) { fs::remove(site / patch3); },
       "patch data\\a.pak_from3: the patch file has 0 bytes"},
      {"a wrong result digest", wrongResult,
       "patch data\\a.pak_from3: makes other content than the patch list "
       "states"},
      {"a patch list changed after signing",
       [](const fs::path& site) {
         const fs::path list = site / "update/4/patchlist";
         const std::string text = ReadTestFile(list);
         fs::remove(list);
         WriteTestFile(list, text.substr(0, text.rfind("patch ")));
       },
       "patchlist: "},
      {"no patch list signature",
       [](const fs::path& site) {
         fs::remove(site / "update/4/patchlist.sig");
       },
       "patchlist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path site = temp_ / ("damaged-" + std::string(c.name));
    fs::copy(site_, site, fs::copy_options::recursive);
    c.damage(site);
    const PublishRun run = Verify(site);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

TEST_F(PatchVerifyTest, ResignRenewsThePatchListSignature) {
  const fs::path signature = site_ / "update/4/patchlist.sig";
  const std::string before = ReadTestFile(signature);
  const PublishRun resign =
      RunPublishProgram({"resign", site_.string(), "--version", "4", "--key",
                         key_.string(), "--expires", "0"});
  ASSERT_EQ(resign.exitCode, 0) << resign.err;
  const std::string after = ReadTestFile(signature);
  ASSERT_NE(after, before);
  const SignatureFile renewed = *ParseSignatureFile(after).file;
  EXPECT_EQ(renewed.list.expires, std::nullopt);
  SignedList expected = ParseSignatureFile(before).file->list;
  expected.expires = std::nullopt;
  EXPECT_EQ(renewed.list, expected);
  EXPECT_EQ(Verify(site_).exitCode, 0);

  // A patch list signature that does not hold is refused, nothing renewed.
  const std::string list = ReadTestFile(site_ / "update/4/filelist.sig");
  fs::remove(signature);
  std::string broken = before;
  char& last = broken[broken.size() - 2];  // the signature's last digit
  last = last == '0' ? '1' : '0';
  WriteTestFile(signature, broken);
  const PublishRun refused = RunPublishProgram(
      {"resign", site_.string(), "--version", "4", "--key", key_.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("patchlist.sig: "), std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadTestFile(site_ / "update/4/filelist.sig"), list);
}

// A patch list signed in the earlier form (a file list's first line):
// verify refuses it, as updaters do, and resign renews it in its own form.
TEST_F(PatchVerifyTest, ResignGivesAnEarlierPatchSignatureItsOwnKind) {
  const fs::path signature = site_ / "update/4/patchlist.sig";
  const SignedList list =
      ParseSignatureFile(ReadTestFile(signature)).file->list;
  fs::remove(signature);
  WriteTestFile(signature,
                WriteSignatureFile(list, publish::LoadSigningKey(key_)));
  const PublishRun refused = Verify(site_);
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("it is a file list's signature, not a patch "
                             "list's"),
            std::string::npos)
      << refused.err;
  const PublishRun resign = RunPublishProgram(
      {"resign", site_.string(), "--version", "4", "--key", key_.string()});
  ASSERT_EQ(resign.exitCode, 0) << resign.err;
  const SignatureFile renewed =
      *ParseSignatureFile(ReadTestFile(signature)).file;
  EXPECT_EQ(renewed.kind, SignatureKind::kPatchList);
  EXPECT_EQ(renewed.list.files, list.files);
  EXPECT_EQ(Verify(site_).exitCode, 0);
}

// push sends the patches with the packed files, and the patch list before
// the file list, to a folder through rclone.
TEST_F(PatchVerifyTest, PushSendsThePatchesBeforeTheLists) {
  if (system("command -v rclone >/dev/null") != 0) {
    GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
  }
  ScopedEnv config("RCLONE_CONFIG", (temp_ / "rclone.conf").string());
  ScopedEnv cache("RCLONE_CACHE_DIR", (temp_ / "cache").string());
  const fs::path remote = temp_ / "remote";
  const PublishRun push = RunPublishProgram(
      {"push", site_.string(), remote.string(), "--version", "4", "--quiet"});
  ASSERT_EQ(push.exitCode, 0) << push.err;
  // 103 packed files and 3 patches.
  EXPECT_NE(push.out.find(": 106 of 106 packed files to send"),
            std::string::npos)
      << push.out;
  const std::size_t patches =
      push.out.find("Sent the patch list and its signature\n");
  const std::size_t list = push.out.find("Sent the list and its signature\n");
  ASSERT_NE(patches, std::string::npos) << push.out;
  ASSERT_NE(list, std::string::npos) << push.out;
  EXPECT_LT(patches, list);
  for (const char* rel :
       {"data/a.pak_from1", "data/a.pak_from2", "data/a.pak_from3", "patchlist",
        "patchlist.sig", "filelist", "filelist.sig"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadTestFile(remote / "update/4" / rel),
              ReadTestFile(site_ / "update/4" / rel));
  }
}

}  // namespace
}  // namespace vellumtide
