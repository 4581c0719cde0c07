// Packing a version beside earlier ones: unchanged files take the earlier
// version's packed file, and the version written is byte for byte the one a
// pack from scratch writes, whatever state the earlier version is in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "tools/publish/pack/pack_game.h"
#include "trust/ed25519.h"

namespace vellumtide {

using publish::PackGame;
using publish::PackOptions;
using publish::PackResult;

namespace {

namespace fs = std::filesystem;

// Unchanged from version 1 to 2 of the game below.
constexpr char kUnchanged[] = "data/big.pak";

class IncrementalPackTest : public ::testing::Test {
 protected:
  IncrementalPackTest() {
    std::mt19937 rng(11);
    for (int i = 0; i < 120; ++i) {
      std::string content = "file " + std::to_string(i) + "\n";
      content.append(static_cast<std::size_t>(rng() % 5000), 'a' + i % 26);
      WriteTestFile(game1_ / (i % 2 ? "data" : "") / ("f" + std::to_string(i)),
                    content);
    }
    std::string big(300000, '\0');
    for (char& c : big) c = static_cast<char>(rng() % 3 ? 'v' : rng());
    WriteTestFile(game1_ / kUnchanged, big);
    // Version 2: one file changed at the same size, one grown, one gone, one
    // new.
    fs::copy(game1_, game2_, fs::copy_options::recursive);
    std::string same = ReadTestFile(game2_ / "f0");
    same.back() = 'Z';
    WriteTestFile(game2_ / "f0", same);
    WriteTestFile(game2_ / "data/f1", ReadTestFile(game2_ / "data/f1") + "+");
    fs::remove(game2_ / "f2");
    WriteTestFile(game2_ / "data/new.txt", "new in version 2");
  }

  // Version 1 or 2 of the game into site.
  PackResult Pack(const fs::path& site, int version) {
    PackOptions o;
    o.game = version == 1 ? game1_ : game2_;
    o.site = site;
    o.version = version;
    o.signingKey = key_;
    if (key_) o.expires = 2000000000;
    return PackGame(o);
  }

  TreeSnapshot Version(const fs::path& site, int version) {
    return SnapshotTree(site / "update" / std::to_string(version));
  }

  TempDir temp_;
  const fs::path game1_ = temp_ / "game1";
  const fs::path game2_ = temp_ / "game2";
  const fs::path site_ = temp_ / "site";
  const fs::path fresh_ = temp_ / "fresh";
  std::optional<Ed25519KeyPair> key_ = GenerateEd25519KeyPair();
};

TEST_F(IncrementalPackTest, WritesWhatAFullPackWrites) {
  for (const bool signedTree : {true, false}) {
    SCOPED_TRACE(signedTree ? "signed" : "unsigned");
    if (!signedTree) key_.reset();
    fs::remove_all(site_);
    fs::remove_all(fresh_);
    Pack(site_, 1);
    const PackResult incremental = Pack(site_, 2);
    const PackResult full = Pack(fresh_, 2);

    EXPECT_EQ(incremental.reusedFrom, 1);
    // 121 files in version 1; f0 and f1 changed, f2 gone.
    EXPECT_EQ(incremental.reusedFiles, 121 - 3);
    EXPECT_EQ(full.reusedFrom, 0);
    EXPECT_EQ(full.reusedFiles, 0);
    EXPECT_EQ(incremental.entries, full.entries);
    const TreeSnapshot fromScratch = Version(fresh_, 2);
    EXPECT_EQ(SnapshotChanges(fromScratch, Version(site_, 2)),
              std::vector<std::string>());
    EXPECT_EQ(fromScratch.count(".vellumtide-packing"), 1u);
    EXPECT_EQ(fromScratch.count("filelist.sig"), signedTree ? 1u : 0u);

    // The unchanged file is the earlier one itself; the changed one is new.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat((site_ / "update/1/data/big.pak_").c_str(), &before), 0);
    ASSERT_EQ(stat((site_ / "update/2/data/big.pak_").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_NE(ReadTestFile(site_ / "update/1/f0_"),
              ReadTestFile(site_ / "update/2/f0_"));
  }
}

// Whatever is wrong with the earlier version's copy, the version written is
// the full pack's, and the file concerned is packed anew.
TEST_F(IncrementalPackTest, EarlierFilesThatCannotStandAreRepacked) {
  const fs::path earlier = site_ / "update/1" / (std::string(kUnchanged) + "_");
  auto flipByte = [&](std::int64_t fromEnd) {
    std::string bytes = ReadTestFile(earlier);
    const std::size_t at = bytes.size() - static_cast<std::size_t>(fromEnd);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    fs::remove(earlier);
    WriteTestFile(earlier, bytes);
  };
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::int64_t reused;  // of the 118 that could be
  } cases[] = {
      {"cut short",
       [&] { fs::resize_file(earlier, fs::file_size(earlier) - 1); }, 117},
      {"stream's checksum differs", [&] { flipByte(2); }, 117},
      {"header states another size",
       [&] {
         std::string bytes = ReadTestFile(earlier);
         bytes[0] = static_cast<char>(bytes[0] + 1);
         fs::remove(earlier);
         WriteTestFile(earlier, bytes);
       },
       117},
      {"missing", [&] { fs::remove(earlier); }, 117},
      {"a link to a good copy",
       [&] {
         fs::copy_file(earlier, temp_ / "copy");
         fs::remove(earlier);
         fs::create_symlink(temp_ / "copy", earlier);
       },
       117},
      {"listed with another hash",
       [&] {
         const fs::path list = site_ / "update/1/filelist";
         std::string text = ReadTestFile(list);
         const std::size_t at = text.find("big.pak;") + 8;
         text[at] = text[at] == '0' ? '1' : '0';
         WriteTestFile(list, text);
       },
       117},
      {"packed by another compressor setting",
       [&] {
         WriteTestFile(site_ / "update/1/.vellumtide-packing",
                       "libdeflate 0.1 level 6\n");
       },
       0},
  };
  key_.reset();
  Pack(fresh_, 2);
  const TreeSnapshot fromScratch = Version(fresh_, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(site_);
    fs::remove_all(temp_ / "copy");
    Pack(site_, 1);
    c.spoil();
    const PackResult r = Pack(site_, 2);
    EXPECT_EQ(r.reusedFiles, c.reused);
    EXPECT_EQ(SnapshotChanges(fromScratch, Version(site_, 2)),
              std::vector<std::string>());
  }
}

}  // namespace

}  // namespace vellumtide
