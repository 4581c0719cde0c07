// Packing a game folder into an update tree, read back with a list reader
// of the test's own and the updater's MD5 and inflater.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <random>
#include <sstream>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "support/temp_dir.h"
#include "tools/publish/cli/publish_cli.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/pack/game_tree.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/pack/parallel_packer.h"

namespace vellumtide {

using publish::EPublishError;
using publish::GameFile;
using publish::kExitFailed;
using publish::kExitOk;
using publish::kExitUsage;
using publish::ListGameFiles;
using publish::PackGame;
using publish::PackOptions;
using publish::PackResult;
using publish::PackSource;
using publish::PackSources;
using publish::RunPublishTool;

namespace {

namespace fs = std::filesystem;

// One list entry with its name written out in full. The hash is the first 12 hex digits of the
// content's MD5, packedSize counts the whole packed file including its 12-byte header, and size is
// the length of the unpacked content.
struct ListLine {
  std::string name;
  std::string hash;
  std::int64_t packedSize;
  std::int64_t size;
};

// Reads a list the way the format defines it, sharing no code with the tool.
std::vector<ListLine> ParseList(const std::string& text) {
  // Entries end in CR LF and their fields are split at ';'. A name may be shortened to a count, a
  // star and a rest, where the count says how many leading bytes to take from the name before it.
  // A number that cannot be read makes the conversion throw, which fails the test.
  std::vector<ListLine> lines;
  std::string previous;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    // The expectation above does not stop the loop. Going on would set pos to npos + 2, which
    // wraps round to 1, and the text would be read again from there.
    if (end == std::string::npos) break;
    std::stringstream line(text.substr(pos, end - pos));
    pos = end + 2;
    std::string f[4];
    for (std::string& field : f) std::getline(line, field, ';');
    // Only the first star ends the count. A name with a star of its own must therefore be written
    // with a count, as in 0*a*b; a bare a*b would make stoul throw on the a.
    const std::size_t star = f[0].find('*');
    std::string name = f[0];
    if (star != std::string::npos) {
      name = previous.substr(0, std::stoul(f[0].substr(0, star))) +
             f[0].substr(star + 1);
    }
    // The full name is kept, not the shortened field, because the next count refers to the full
    // one.
    previous = name;
    lines.push_back({name, f[1], std::stoll(f[2]), std::stoll(f[3])});
  }
  return lines;
}

// Splits a packed file into its 12-byte header and the stream behind it, so packed must hold at
// least 12 bytes. The length from the header goes back through headerLength, which lets the caller
// compare it with the list.
std::string Unpack(const std::string& packed, std::int64_t* headerLength) {
  *headerLength = 0;
  // The length is stored with the lowest byte first, so the loop starts at byte 3. The bytes 01 02
  // 00 00 give 0x0201, which is 513. The cast keeps bytes from 0x80 up from being sign-extended
  // into the upper bits.
  for (int i = 3; i >= 0; --i) {
    *headerLength = *headerLength << 8 | static_cast<unsigned char>(packed[i]);
  }
  ZBuffer out;
  std::int32_t outBytes = 0;
  DecompressBuffer(packed.data() + 12,
                   static_cast<std::int32_t>(packed.size() - 12), out, outBytes,
                   static_cast<std::int32_t>(*headerLength));
  // The string is as long as the inflater says it wrote, not as long as the header claims, so a
  // wrong header cannot pad or cut the result unnoticed.
  return std::string(reinterpret_cast<const char*>(out.get()),
                     static_cast<std::size_t>(outBytes));
}

// The same stream through plain zlib, which shares nothing with the updater's
// inflater: the format is an ordinary zlib stream behind the header.
std::string PlainInflate(const std::string& packed, std::size_t length) {
  // length is the size the caller expects. A stream that unpacks to more does not fit into the
  // buffer and fails the check for Z_OK.
  std::string out(length, '\0');
  uLongf outSize = static_cast<uLongf>(length);
  uLong inSize = static_cast<uLong>(packed.size() - 12);
  const int rc =
      uncompress2(reinterpret_cast<Bytef*>(out.data()), &outSize,
                  reinterpret_cast<const Bytef*>(packed.data() + 12), &inSize);
  EXPECT_EQ(rc, Z_OK);
  // uncompress2 sets inSize to the number of bytes it consumed, so a smaller value means that
  // something follows the end of the stream.
  EXPECT_EQ(inSize, packed.size() - 12) << "bytes after the stream";
  // A stream that unpacks to less than expected still returns Z_OK; cutting out to the real size
  // makes the caller's comparison fail instead of comparing padding.
  out.resize(outSize);
  return out;
}

std::string Hash12(const std::string& content) {
  return MD5Hex(content.data(), static_cast<std::int32_t>(content.size()))
      .substr(0, 12);
}

// List names separate folders with backslashes, while the test reads the files through '/' paths.
// The name is taken by value because it is changed in place.
fs::path NativePath(const fs::path& root, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return root / name;
}

// Every file below root with its content, links followed; the folders too.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A root that does not exist gives the same empty map as an empty folder.
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders get an entry of their own so that a stray empty folder also shows up as a
    // difference.
    files[rel] = e.is_directory() ? "<dir>" : ReadTestFile(e.path());
  }
  return files;
}

// The game, the site and whatever else a test needs lie side by side in temp_, so tests can also
// look for leftovers beside the site. Most tests call PackGame directly, where a refusal arrives
// as an EPublishError, and read the result back with CheckVersion.
class PackTest : public ::testing::Test {
 protected:
  // count files in a few folders, with distinct contents.
  void WriteGame(const fs::path& game, int count) {
    // The remainder of i by 3 picks the folder: 0 is the root, 1 is data and 2 is data/ui. With
    // 110 files that makes 37, 37 and 36. Calling this again with a larger count rewrites the same
    // contents and adds the rest.
    for (int i = 0; i < count; ++i) {
      const std::string folder = i % 3 == 0   ? ""
                                 : i % 3 == 1 ? "data/"
                                              : "data/ui/";
      // The padding grows by 37 bytes per file, so sizes differ as well as contents, and an entry
      // that got another file's data cannot pass the checks.
      WriteTestFile(game / (folder + "file" + std::to_string(i) + ".dat"),
                    "content of file " + std::to_string(i) + "\n" +
                        std::string(static_cast<std::size_t>(i) * 37, 'x'));
    }
  }

  // Sets only what each run needs; the previous version and makeCurrent keep their defaults until
  // a test changes them.
  PackOptions Options(int version) {
    PackOptions o;
    o.game = game_;
    o.version = version;
    o.site = site_;
    return o;
  }

  // Checks every entry of version's list against the game folder it came
  // from (gameOf maps a name to its file there; markers have none).
  std::vector<ListLine> CheckVersion(int version, const fs::path& game) {
    const fs::path folder = site_ / "update" / std::to_string(version);
    const std::vector<ListLine> lines =
        ParseList(ReadTestFile(folder / "filelist"));
    for (const ListLine& line : lines) {
      SCOPED_TRACE(line.name);
      // A marker has no file in the game folder. It is published as a packed empty file, so the
      // checks below expect size 0 and the hash of empty content.
      const bool marker = IsDeletionMarker(line.name);
      const std::string content =
          marker ? std::string() : ReadTestFile(NativePath(game, line.name));
      // The packed file carries the listed name plus an underscore: old.pak is stored as old.pak_
      // and its marker as old.pak_del_.
      const std::string packed =
          ReadTestFile(NativePath(folder, line.name + "_"));
      EXPECT_EQ(static_cast<std::int64_t>(packed.size()), line.packedSize);
      std::int64_t headerLength = -1;
      EXPECT_EQ(Unpack(packed, &headerLength), content);
      EXPECT_EQ(PlainInflate(packed, content.size()), content);
      // The length is recorded twice, in the packed file's header and in the list. Both must match
      // the content.
      EXPECT_EQ(headerLength, line.size);
      EXPECT_EQ(line.size, static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(line.hash, Hash12(content));
    }
    return lines;
  }

  // Keeps the order of the list, which lets a caller check the sorting.
  std::vector<std::string> Names(const std::vector<ListLine>& lines) {
    std::vector<std::string> names;
    for (const ListLine& l : lines) names.push_back(l.name);
    return names;
  }

  TempDir temp_;
  fs::path game_ = temp_ / "game";
  fs::path site_ = temp_ / "site";
};

TEST_F(PackTest, EveryEntryRoundTrips) {
  WriteGame(game_, 110);
  WriteTestFile(game_ / "empty.bin", "");
  // This name and the next put a star into the name itself, which the list also uses to end a
  // prefix count. They come back whole only if the packer writes a count in front of them.
  WriteTestFile(game_ / "data/star*name.txt", "a star in the name");
  WriteTestFile(game_ / "data/ui/*", "only a star");
  WriteTestFile(game_ / "Vellumtide.exe", "the game");
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The bits do not overlap, so this is 2097152 + 1234 = 2098386 bytes. About one byte in seven is
  // random and the others are 'v', which leaves the compressor both repetition and noise.
  std::string big(std::size_t{2} << 20 | 1234, '\0');
  for (char& c : big) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'v');
  WriteTestFile(game_ / "data/big.pak", big);
  // Links that stay inside are packed as what they point at.
  fs::create_directory_symlink("data/ui", game_ / "ui-link");
  // The target is relative to the link's own folder, so it leads from data back to the game's root
  // and stays inside the game.
  fs::create_symlink("../empty.bin", game_ / "data/empty-link");

  const PackResult result = PackGame(Options(7));

  EXPECT_EQ(ReadTestFile(site_ / "getversion"), "7;");
  const std::vector<ListLine> lines = CheckVersion(7, game_);
  std::vector<std::string> names = Names(lines);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* expected :
       {"empty.bin", "data\\star*name.txt", "data\\ui\\*", "Vellumtide.exe",
        "data\\big.pak", "ui-link\\file2.dat", "data\\empty-link"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end())
        << expected;
  }
  // 110 files, 4 more, the big one, the linked folder's files, the linked file.
  EXPECT_EQ(lines.size(), 110u + 4 + 1 + 37 + 1);
  // Both sides are 153. The linked folder adds 37 because data/ui holds 36 of the 110 numbered
  // files and the file named with a star.
  EXPECT_EQ(result.entries.size(), lines.size());
  EXPECT_EQ(result.markerCount, 0);
  // Nothing temporary is left behind, in SITE or beside it; the one name
  // with a dot is the version's packing record.
  for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
    if (e.path() == site_ / "update/7/.vellumtide-packing") continue;
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

TEST_F(PackTest, GoneFilesGetDeletionMarkers) {
  WriteGame(game_, 100);
  WriteTestFile(game_ / "old.pak", "old");
  WriteTestFile(game_ / "data/retired/thing.txt", "retired");
  const fs::path v1 = temp_ / "v1";
  // The copy keeps version 1 as it was published, because game_ itself is changed for each later
  // version.
  fs::copy(game_, v1, fs::copy_options::recursive);
  PackGame(Options(1));

  // From the previous game folder.
  fs::remove(game_ / "old.pak");
  fs::remove_all(game_ / "data/retired");
  PackOptions o = Options(2);
  o.previous = v1;
  EXPECT_EQ(PackGame(o).markerCount, 2);
  std::vector<std::string> names = Names(CheckVersion(2, game_));
  for (const char* marker : {"old.pak_del", "data\\retired\\thing.txt_del"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), marker), names.end());
  }
  // Version 1 had 102 files. Two of them are gone and each left a marker, so the number of entries
  // stays 102.
  EXPECT_EQ(names.size(), 102u);

  // From the previous list: its markers stay while their files are gone...
  fs::remove(game_ / "file0.dat");
  o = Options(3);
  // The list of version 2 holds two markers. Both files are still missing, so they are carried
  // over, and file0.dat makes the third.
  o.previous = site_ / "update/2/filelist";
  EXPECT_EQ(PackGame(o).markerCount, 3);
  names = Names(CheckVersion(3, game_));
  EXPECT_NE(std::find(names.begin(), names.end(), "file0.dat_del"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "old.pak_del"), names.end());

  // ...and go when a file comes back.
  WriteTestFile(game_ / "old.pak", "back again");
  o = Options(4);
  o.previous = site_ / "update/3/filelist";
  // Only old.pak returned, so the markers for thing.txt and file0.dat remain.
  EXPECT_EQ(PackGame(o).markerCount, 2);
  names = Names(CheckVersion(4, game_));
  EXPECT_EQ(std::find(names.begin(), names.end(), "old.pak_del"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "old.pak"), names.end());
}

// A played copy as the previous version: its installer, logs and record of
// the installed version are left to the player, and a new installer goes out
// under the one name that lands beside the running one.
TEST_F(PackTest, InstallerFilesOfThePreviousVersionAreNotMarked) {
  WriteGame(temp_ / "v1", 100);
  // All five files are missing from the new version, but only data/gone.dat belongs to the game,
  // hence the single marker expected below. The spellings also differ in letter case.
  for (const char* own : {"InstallUpdate.exe", "GameUpdate.log", "UPDATING.LOG",
                          kInstalledVersionName, "data/gone.dat"}) {
    WriteTestFile(temp_ / "v1" / own, "x");
  }
  WriteGame(game_, 100);
  // This all-capitals spelling is accepted, while the refusal test below expects installupdate.EXE
  // to be turned down.
  WriteTestFile(game_ / "INSTALLUPDATE.EXE", "new installer");
  PackOptions o = Options(2);
  o.previous = temp_ / "v1";
  const PackResult result = PackGame(o);
  EXPECT_EQ(result.markerCount, 1);
  const std::vector<std::string> names = Names(CheckVersion(2, game_));
  EXPECT_NE(std::find(names.begin(), names.end(), "data\\gone.dat_del"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "INSTALLUPDATE.EXE"),
            names.end());
}

TEST_F(PackTest, NoCurrentLeavesGetversionAlone) {
  WriteGame(game_, 100);
  PackGame(Options(5));
  PackOptions o = Options(6);
  // Version 6 must still be complete on disk; only the number that getversion announces stays at
  // 5.
  o.makeCurrent = false;
  PackGame(o);
  EXPECT_EQ(ReadTestFile(site_ / "getversion"), "5;");
  CheckVersion(6, game_);
}

// Each refusal names its cause and leaves SITE (here with version 1 in it)
// and the folder beside it exactly as they were.
TEST_F(PackTest, RefusalsLeaveTheSiteUntouched) {
  WriteGame(temp_ / "v1", 100);
  PackOptions first = Options(1);
  first.game = temp_ / "v1";
  PackGame(first);

  // setUp may change the game folder, the options or both. It runs on a fresh game of 100 files
  // that would be published without it, so the message can be tied to that one change.
  struct Case {
    const char* what;
    std::function<void(const fs::path& game, PackOptions& o)> setUp;
    const char* message;
  };
  const Case cases[] = {
      {"too few",
       [](const fs::path& g, PackOptions&) { fs::remove(g / "file0.dat"); },
       "the version has 99 entries; the updater takes 100 to 5000"},
      {"semicolon",
       [](const fs::path& g, PackOptions&) { WriteTestFile(g / "a;b", ""); },
       "cannot publish a;b: the name holds ';', CR or LF"},
      {"line feed",
       [](const fs::path& g, PackOptions&) { WriteTestFile(g / "a\nb", ""); },
       "the name holds ';', CR or LF"},
      {"carriage return",
       [](const fs::path& g, PackOptions&) { WriteTestFile(g / "d/a\rb", ""); },
       "the name holds ';', CR or LF"},
      {"colon",
       [](const fs::path& g, PackOptions&) { WriteTestFile(g / "c:x", ""); },
       "the name holds ':'"},
      {"percent",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "100%.txt", "");
       },
       "download URL cannot carry unencoded"},
      {"question mark",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "what?.txt", "");
       },
       "download URL cannot carry unencoded"},
      {"dot name",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / ".hidden", "");
       },
       "cannot publish .hidden: the installer skips"},
      {"dot folder",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "data/.git/x", "");
       },
       "cannot publish data\\.git\\x: the installer skips"},
      {"backslash",
       [](const fs::path& g, PackOptions&) { WriteTestFile(g / "a\\b", ""); },
       "'\\' separates folders"},
      {"marker-like name",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "save_del", "");
       },
       "cannot publish save_del: the installer takes names ending in \"_del\""},
      {"2^28 bytes",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "huge.pak", "");
         // 1 << 28 is 268435456, the first size that is refused. Resizing an empty file avoids
         // writing that much data, and where the file system supports sparse files it takes up
         // almost no space.
         fs::resize_file(g / "huge.pak", std::uintmax_t{1} << 28);
       },
       "is 268435456 bytes; the updater takes files below 2^28 bytes"},
      {"link out",
       [this](const fs::path& g, PackOptions&) {
         WriteTestFile(temp_ / "secret", "x");
         fs::create_symlink(temp_ / "secret", g / "secret");
       },
       "symbolic link leaves the game folder"},
      {"link out through a folder",
       [this](const fs::path& g, PackOptions&) {
         fs::create_directories(temp_ / "outside");
         // Seen from data, one step up is the game folder and two steps are temp_, so the link
         // leads to the outside folder created above.
         fs::create_directory_symlink("../../outside", g / "data/out");
       },
       "symbolic link leaves the game folder"},
      {"dangling link",
       [](const fs::path& g, PackOptions&) {
         fs::create_symlink("nowhere", g / "gone");
       },
       "broken symbolic link"},
      {"link loop",
       [](const fs::path& g, PackOptions&) {
         // The link points from data to the game's root, which contains data/up again. A walk that
         // followed it without keeping track would never end.
         fs::create_directory_symlink("..", g / "data/up");
       },
       "symbolic link loop"},
      {"fifo",
       [](const fs::path& g, PackOptions&) {
         // Opening a pipe for reading normally waits for a writer, so it has to be refused by its
         // type before anything tries to read it.
         mkfifo((g / "pipe").c_str(), 0600);
       },
       "not a regular file or folder"},
      {"file in the place of a folder",
       [](const fs::path& g, PackOptions&) {
         // The file a is packed as a_, which is also the folder that a_/b needs in the same
         // version folder. One path cannot be both.
         WriteTestFile(g / "a", "");
         WriteTestFile(g / "a_/b", "");
       },
       "the packed file a_ would need the place of a folder"},
      {"folder named filelist",
       [](const fs::path& g, PackOptions&) {
         // The version folder keeps its list under the name filelist, so a game folder of that
         // name would take its place.
         WriteTestFile(g / "filelist/x", "");
       },
       "would hide the file list"},
      {"published already",
       [](const fs::path&, PackOptions& o) { o.version = 1; },
       "version 1 is already published"},
      {"version 0", [](const fs::path&, PackOptions& o) { o.version = 0; },
       "the version must be 1 or more"},
      {"no game folder",
       [this](const fs::path&, PackOptions& o) { o.game = temp_ / "missing"; },
       "game folder not found"},
      {"previous not a list",
       [this](const fs::path&, PackOptions& o) {
         WriteTestFile(temp_ / "notes.txt", "just some notes\n");
         o.previous = temp_ / "notes.txt";
       },
       "is not a file list: file list line 1: does not end in CR LF"},
      {"previous missing",
       [this](const fs::path&, PackOptions& o) {
         o.previous = temp_ / "nothing";
       },
       "previous version not found"},
      {"marker for an unpublishable name",
       [this](const fs::path&, PackOptions& o) {
         // The game has no a:b, so it would need a deletion marker. The name rules hold for
         // markers as they do for files.
         WriteTestFile(temp_ / "prev/a:b", "");
         o.previous = temp_ / "prev";
       },
       "cannot mark a:b as deleted: the name holds ':'"},
      {"installer's log",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "GameUpdate.log", "");
       },
       "cannot publish GameUpdate.log: the installer's own files"},
      {"installer in another letter case",
       [](const fs::path& g, PackOptions&) {
         WriteTestFile(g / "installupdate.EXE", "");
       },
       "cannot publish installupdate.EXE: the installer's own files"},
      {"marker for the updater's log",
       [](const fs::path& g, PackOptions&) {
         // The name also ends in _del, which has a refusal of its own. The message expected here
         // shows that the check for the installer's files decides first.
         WriteTestFile(g / "updating.log_del", "");
       },
       "cannot publish updating.log_del: the installer's own files"},
      {"folder becomes a file",
       [this](const fs::path& g, PackOptions& o) {
         // The copy is made before cfg is added to either side, so the two folders differ only in
         // what cfg is.
         fs::copy(g, temp_ / "prev", fs::copy_options::recursive);
         WriteTestFile(temp_ / "prev/cfg/a.txt", "");
         WriteTestFile(g / "cfg", "");
         o.previous = temp_ / "prev";
       },
       "cannot publish cfg: it is a folder in the previous version"},
      {"file becomes a folder",
       [this](const fs::path& g, PackOptions& o) {
         fs::copy(g, temp_ / "prev", fs::copy_options::recursive);
         WriteTestFile(temp_ / "prev/data/cfg", "");
         // The clash is with a parent two levels above the new file, and the message must name
         // that parent, not a.txt.
         WriteTestFile(g / "data/cfg/deep/a.txt", "");
         o.previous = temp_ / "prev";
       },
       "cannot publish the folder data\\cfg: it is a file in the previous"},
      {"folder of the previous list becomes a file",
       [this](const fs::path& g, PackOptions& o) {
         // The list of version 1 has data\ui\...; here data\ui is a file.
         fs::remove_all(g / "data/ui");
         WriteTestFile(g / "data/ui", "");
         o.previous = site_ / "update/1/filelist";
       },
       "cannot publish data\\ui: it is a folder in the previous version"},
      {"file marked gone in the previous list becomes a folder",
       [this](const fs::path& g, PackOptions& o) {
         std::string list = ReadTestFile(site_ / "update/1/filelist");
         // A handwritten marker entry: the first 12 hex digits of the MD5 of empty content, 20
         // packed bytes (the 12-byte header and an 8-byte stream) and size 0. It counts as the
         // file old.cfg although that file is already gone.
         list += "old.cfg_del;D41D8CD98F00;20;0\r\n";
         WriteTestFile(temp_ / "marked-list", list);
         WriteTestFile(g / "old.cfg/a.txt", "");
         o.previous = temp_ / "marked-list";
       },
       "cannot publish the folder old.cfg: it is a file in the previous"},
      {"site inside the game",
       [](const fs::path& g, PackOptions& o) { o.site = g / "site"; },
       "the site folder lies inside the game folder"},
      {"site is a file",
       [this](const fs::path&, PackOptions& o) {
         WriteTestFile(temp_ / "plain", "");
         o.site = temp_ / "plain";
       },
       "the site is not a folder"},
  };
  const auto siteBefore = Snapshot(site_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = temp_ / ("game" + std::to_string(n++));
    WriteGame(game, 100);
    // Several cases build this folder, and fs::copy without an overwrite option fails on files
    // that already exist.
    fs::remove_all(temp_ / "prev");
    PackOptions o = Options(2);
    o.game = game;
    c.setUp(game, o);
    try {
      PackGame(o);
      // This failure does not end the test, so the remaining cases still run. An exception of
      // another type is not caught below and fails the test too.
      ADD_FAILURE() << "published";
    } catch (const EPublishError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(Snapshot(site_), siteBefore);
    // The site's snapshot cannot show what lies next to it, so the folder around it is searched
    // separately for working files left by the refused run.
    for (const auto& e : fs::directory_iterator(temp_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vellumtide"));
    }
    fs::remove_all(game);
  }
}

// Deletion markers count as entries, at both ends of what the updater takes.
// A file replaced after the walk (the window a swap would race into) is
// refused, whatever took its place; a hard link to a walked file is packed.
TEST_F(PackTest, FilesSwappedAfterTheWalkAreNotRead) {
  WriteTestFile(temp_ / "outside/secret", "outside");
  // Named like sub/a.dat, so that after the folder is swapped for a link the walked path still
  // leads to a real file. The refusal then cannot come from the file merely being missing.
  WriteTestFile(temp_ / "outside/a.dat", "outside");
  struct Case {
    const char* what;
    std::function<void(const fs::path& game)> swap;
  };
  const Case cases[] = {
      {"link to a file outside",
       [this](const fs::path& g) {
         fs::remove(g / "a.dat");
         fs::create_symlink(temp_ / "outside/secret", g / "a.dat");
       }},
      {"folder swapped for a link outside",
       [this](const fs::path& g) {
         fs::remove_all(g / "sub");
         fs::create_directory_symlink(temp_ / "outside", g / "sub");
       }},
      {"another file renamed over it",
       [](const fs::path& g) {
         // "same size" and "walked it" are both 9 bytes, so the size gives nothing away; only the
         // identity recorded during the walk tells the two files apart.
         WriteTestFile(g / "other", "same size");
         fs::rename(g / "other", g / "a.dat");
       }},
      {"fifo",
       [](const fs::path& g) {
         fs::remove(g / "a.dat");
         mkfifo((g / "a.dat").c_str(), 0600);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = temp_ / ("swap" + std::to_string(n++));
    WriteTestFile(game / "a.dat", "walked it");
    WriteTestFile(game / "sub/a.dat", "walked it");
    std::vector<PackSource> sources;
    // Walking and packing are called separately here because the swap has to happen between them.
    // Each source carries the size and id seen by the walk.
    for (GameFile& f : ListGameFiles(game)) {
      sources.push_back({f.name, f.path, f.size, f.id, {}});
    }
    c.swap(game);
    const fs::path out = temp_ / ("out" + std::to_string(n));
    // PackSources is called without PackGame, so the test creates the output folders itself. n has
    // already moved on, which pairs swap0 with out1.
    fs::create_directories(out / "sub");
    try {
      PackSources(sources, out, 6, 1);
      ADD_FAILURE() << "packed";
    } catch (const EPublishError& e) {
      EXPECT_NE(std::string(e.what()).find("changed while it was being "
                                           "published"),
                std::string::npos)
          << e.what();
    }
  }

  const fs::path game = temp_ / "linked";
  WriteTestFile(game / "a.dat", "shared");
  // Both names lead to the same file and share its identity. That is no sign of a change, so each
  // must be packed in full.
  fs::create_hard_link(game / "a.dat", game / "b.dat");
  std::vector<PackSource> sources;
  for (GameFile& f : ListGameFiles(game)) {
    sources.push_back({f.name, f.path, f.size, f.id, {}});
  }
  fs::create_directories(temp_ / "out-linked");
  const auto entries = PackSources(sources, temp_ / "out-linked", 6, 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].hash, entries[1].hash);
  EXPECT_EQ(entries[1].hash, Hash12("shared"));
}

TEST_F(PackTest, MarkersCountTowardsTheLimits) {
  // 99 files and the marker for gone1 make exactly 100 entries, the fewest accepted. Without
  // counting the marker this would be refused.
  WriteGame(game_, 99);
  WriteTestFile(temp_ / "prev/gone1", "");
  PackOptions o = Options(1);
  o.previous = temp_ / "prev";
  EXPECT_EQ(PackGame(o).entries.size(), 100u);

  // The files alone would fit, but the markers for gone1 and gone2 bring 4999 to 5001, one more
  // than the limit.
  WriteGame(game_, 4999);
  WriteTestFile(temp_ / "prev/gone2", "");
  o.version = 2;
  try {
    PackGame(o);
    ADD_FAILURE() << "published";
  } catch (const EPublishError& e) {
    EXPECT_STREQ(e.what(),
                 "the version has 5001 entries; the updater takes 100 to 5000");
  }
  EXPECT_FALSE(fs::exists(site_ / "update/2"));
}

// The command line in-process: help, exit codes and the one error line.
TEST_F(PackTest, CommandLine) {
  WriteGame(game_, 100);
  // Runs the tool inside the test process with its own output streams, so normal output and errors
  // can be checked apart. Both strings are overwritten by each call.
  auto run = [](std::vector<std::string> args, std::string* out,
                std::string* err) {
    std::ostringstream o, e;
    const int code = RunPublishTool(args, o, e, [] {});
    *out = o.str();
    *err = e.str();
    return code;
  };
  std::string out, err;
  EXPECT_EQ(run({"pack", "--game", game_.string(), "--version=3", "--out",
                 site_.string(), "--no-current"},
                &out, &err),
            kExitOk);
  EXPECT_NE(out.find("Published version 3: 100 files"), std::string::npos)
      << out;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(site_ / "getversion"));
  CheckVersion(3, game_);

  EXPECT_EQ(run({"pack", "--game", game_.string(), "--version", "3", "--out",
                 site_.string()},
                &out, &err),
            kExitFailed);
  // The message shows the resolved path, so the expected text must be resolved too; the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(err, "vellumtide-publish: version 3 is already published in " +
                     fs::weakly_canonical(site_).string() + "\n");

  struct Usage {
    std::vector<std::string> args;
    const char* message;
  };
  // Mistakes in the arguments alone. Folders such as g and s need not exist, because each command
  // line is expected to be turned down as wrong usage, with a code separate from that of a failed
  // run.
  const Usage usages[] = {
      {{}, "no command given"},
      {{"publish"}, "unknown command publish"},
      {{"pack", "--game", "g", "--out", "s"}, "pack needs --version"},
      {{"pack", "--game", "g", "--out", "s", "--version", "x1"},
       "--version must be a number from 1 to 2147483647"},
      {{"pack", "--game", "g", "--out", "s", "--version", "0"},
       "--version must be a number from 1"},
      {{"pack", "--game", "g", "--out", "s", "--version", "1", "--level", "10"},
       "--level must be a number from 0 to 9"},
      {{"pack", "--gmae", "g"}, "unknown option --gmae"},
      {{"pack", "--game"}, "--game needs a value"},
      {{"serve"}, "serve needs exactly one SITE"},
      {{"serve", "s", "--port", "65536"},
       "--port must be a number from 0 to 65535"},
      {{"serve", "--reports-to", "s3:reports"},
       "--reports-to goes with --reports-only"},
      {{"serve", "--reports-only", "--reports-to", "s3:reports", "--reports",
        "r"},
       "--reports does not go with --reports-to"},
      {{"serve", "--reports-only", "--reports-to", "--port=1"},
       "--reports-to must not be empty or begin with \"-\""},
      {{"serve", "s", "--rclone", "rclone"}, "--rclone goes with --reports-to"},
      {{"reports", "r", "--from", "s3:reports"},
       "reports takes one of DIR, --site and --from"},
      {{"nginx-config", "--site", "/srv/s", "--collectors", "10.0.0.5:8471"},
       "--site does not go with --collectors"},
  };
  for (const Usage& u : usages) {
    EXPECT_EQ(run(u.args, &out, &err), kExitUsage);
    EXPECT_NE(err.find(u.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }

  for (const char* command : {"pack", "serve"}) {
    EXPECT_EQ(run({command, "--help"}, &out, &err), kExitOk);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                                "EXIT STATUS", "EXAMPLES"}) {
      EXPECT_NE(out.find(section), std::string::npos)
          << command << " " << section;
    }
    // Kept apart from out, which still holds the text of the --help form, so the two ways of
    // asking for help can be compared.
    std::string helpOut;
    EXPECT_EQ(run({"help", command}, &helpOut, &err), kExitOk);
    EXPECT_EQ(helpOut, out);
  }
}

}  // namespace
}  // namespace vellumtide
