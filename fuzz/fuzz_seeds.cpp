// Writes the seed corpora of the fuzz targets into OUT/<target>/: a sample
// game is published in two versions with the publishing library (so the
// second list carries deletion markers), and its file lists and packed files
// become seeds in each target's input form.
//
// Usage: fuzz_seeds OUT
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "codec/patch_codec.h"
#include "listing/patch_list.h"
#include "support/engine_fixture.h"
#include "support/random_bytes.h"
#include "support/scalar_plus_order.h"
#include "support/temp_dir.h"
#include "tools/publish/pack/pack_game.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/site_layout.h"
#include "trust/hex_text.h"
#include "trust/root_file.h"
#include "trust/signature_file.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::PackedFileRelativePath;
using publish::PackGame;
using publish::PackOptions;
using publish::ReadFileList;
using publish::VersionFolder;

namespace fs = std::filesystem;

namespace {

// Writes one target's corpus. The counter belongs to the writer, so two writers on the same target
// would both start at seed-0 and collide.
class SeedWriter {
 public:
  SeedWriter(fs::path out, std::string target)
      : folder_(std::move(out) / std::move(target)) {
    fs::create_directories(folder_);
  }
  void Add(const std::string& input) {
    WriteTestFile(folder_ / ("seed-" + std::to_string(count_++)), input);
  }

 private:
  fs::path folder_;
  int count_ = 0;
};

// Least significant byte first whatever the host's byte order: 1152 (0x480) gives 80 04 and six
// zero bytes.
std::string Int64LE(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(
        (static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// Size, separator (its length less one in the low bits), text.
std::string StrHelpersInput(std::int64_t size, const std::string& sep,
                            const std::string& text) {
  // sep must not be empty, or its size less one wraps around; CR LF gives a length byte of 1, a
  // lone semicolon gives 0.
  return Int64LE(size) + static_cast<char>(sep.size() - 1) + sep + text;
}

// previous is empty for a first version. Each call signs with a new key pair, so the two versions
// carry different keys and the seeds differ from run to run.
void Publish(const fs::path& game, int version, const fs::path& site,
             const fs::path& previous) {
  PackOptions options;
  options.game = game;
  options.version = version;
  options.site = site;
  options.previous = previous;
  options.threads = 1;
  options.signingKey = vellumtide::GenerateEd25519KeyPair();
  if (version == 2) options.expires = 1896134399;
  PackGame(options);
}

void WriteSeeds(const fs::path& out) {
  TempDir work;
  const fs::path v1 = work / "v1";
  const fs::path v2 = work / "v2";
  const fs::path site = work / "site";
  std::vector<SampleFile> files = SampleGame(110);
  files.push_back({"empty.dat", ""});
  files.push_back({"data\\ui\\menu.png", std::string(20000, 'm')});
  WriteGame(v1, files);
  // Indexes 3 and 7 are edited before the erase, which moves each later file down by one. Version
  // 2 then has a changed file, an emptied one, a missing one and a new one.
  files[3].content += "second version\n";
  files[7].content.clear();
  files.erase(files.begin() + 5);
  files.push_back({"maps\\new\\arena.map", "arena"});
  WriteGame(v2, files);
  Publish(v1, 1, site, {});
  Publish(v2, 2, site, v1);

  SeedWriter fileList(out, "file_list_fuzz");
  SeedWriter publishList(out, "publish_list_fuzz");
  SeedWriter decompress(out, "decompress_buffer_fuzz");
  SeedWriter unpack(out, "unpack_download_fuzz");
  SeedWriter strHelpers(out, "str_helpers_fuzz");
  SeedWriter post(out, "post_boundary_fuzz");
  SeedWriter signature(out, "signature_file_fuzz");
  SeedWriter versionAnswer(out, "version_answer_fuzz");
  SeedWriter patchList(out, "patch_list_fuzz");
  SeedWriter patchCodec(out, "patch_codec_fuzz");
  SeedWriter root(out, "root_file_fuzz");

  for (int version : {1, 2}) {
    const fs::path folder = VersionFolder(site, version);
    const std::string list = ReadTestFile(folder / kFileListName);
    fileList.Add(list);
    publishList.Add(list);
    signature.Add(ReadTestFile(folder / vellumtide::kSignatureFileName));
    strHelpers.Add(StrHelpersInput(1152, "\r\n", list.substr(0, 300)));
    // Counts each entry, skipped ones too: entries 0, 9, 18 and so on are taken whatever their
    // size, plus those of size 0 and those from 10000 bytes up, such as the 20000-byte menu.png.
    int packed = 0;
    for (const FileListEntry& entry : ReadFileList(list)) {
      // A few of each kind: small, empty, markers, the larger one.
      if (packed++ % 9 != 0 && entry.size != 0 && entry.size < 10000) continue;
      const std::string bytes =
          ReadTestFile(folder / PackedFileRelativePath(entry.name));
      decompress.Add(bytes);
      unpack.Add(entry.name + "\n" + bytes);
    }
  }
  // Well formed, but to be refused when checked: S not below the group
  // order (RFC 8032), and a key that is a point of small order.
  const std::string signed2 =
      ReadTestFile(VersionFolder(site, 2) / vellumtide::kSignatureFileName);
  // The last "signature " starts the signature line; 10 skips the word and its space, and 128 hex
  // digits make 64 bytes. The dereference below relies on those digits being valid hex.
  const std::size_t sigAt = signed2.rfind("signature ") + 10;
  const auto sigBytes = *FromHex(signed2.substr(sigAt, 128), 64);
  Ed25519Signature highScalar;
  std::copy(sigBytes.begin(), sigBytes.end(), highScalar.begin());
  highScalar = WithScalarPlusOrder(highScalar);
  signature.Add(signed2.substr(0, sigAt) +
                ToHex(highScalar.data(), highScalar.size()) + "\n");
  std::string zeroKey = signed2;
  // 64 characters replace 64, so the rest of the text keeps its place and only the first key
  // changes.
  zeroKey.replace(zeroKey.find("key ") + 4, 64, std::string(64, '0'));
  signature.Add(zeroKey);
  // The patches pack made for version 2, and a list of one by hand.
  const fs::path patches = VersionFolder(site, 2) / kPatchListName;
  if (fs::exists(patches)) patchList.Add(ReadTestFile(patches));
  PatchEntry patch{"data\\ui\\menu.png",
                   1,
                   20000,
                   std::string(32, 'a'),
                   std::string(64, 'b'),
                   40,
                   std::string(64, 'c'),
                   20015,
                   std::string(64, 'd')};
  patchList.Add(FormatPatchList(PatchList{2, {patch}}));
  // Patches against the codec target's earlier file (mode byte, then the
  // output size), and new files to round-trip.
  const std::string earlier = PatchFuzzEarlierFile();
  std::string changed = earlier.substr(300) + "tail";
  // insert throws if the string is shorter than 4000 bytes, so the earlier file must have at least
  // 4296: 300 are cut and 4 added.
  changed.insert(4000, "inserted");
  for (const std::string& target : {earlier, changed, std::string("new")}) {
    const std::size_t n = target.size();
    // Mode byte 0 is even, so the target applies the patch. The size goes high byte first, 3 for
    // "new" as 00 03, and two bytes hold at most 65535.
    patchCodec.Add(std::string(1, '\0') + static_cast<char>(n >> 8) +
                   static_cast<char>(n & 0xFF) + MakePatch(earlier, target));
  }
  patchCodec.Add("\1" + earlier.substr(0, 3000) + "x" + earlier);
  for (const char* answer : {"57", "57;abc", "2;", " 12 ;x", "x;3", ""}) {
    versionAnswer.Add(answer);
  }
  versionAnswer.Add(std::string(5000, '9') + ";" + std::string(300, 'x'));
  // Roots: 2 of 3 root keys signed by two of them, and one key alone.
  std::vector<Ed25519KeyPair> rootKeys;
  for (int i = 0; i < 3; ++i) rootKeys.push_back(GenerateEd25519KeyPair());
  RootStatements statements;
  statements.version = 1;
  statements.expires = 1896134399;
  statements.threshold = 2;
  for (const Ed25519KeyPair& key : rootKeys) {
    statements.rootKeys.push_back(key.publicKey());
  }
  statements.releaseKeys = {GenerateEd25519KeyPair().publicKey()};
  const std::string unsignedRoot = WriteRootStatements(statements);
  // Signatures go on once the statements are complete. Keys 0 and 2 sign, which meets the
  // threshold of 2 and leaves key 1 out.
  root.Add(AddRootSignature(AddRootSignature(unsignedRoot, rootKeys[0]),
                            rootKeys[2]));
  // The expiry and release key carry over from the first root. The threshold drops to 1 along with
  // the key list, since it may not exceed the number of root keys.
  statements.version = 2;
  statements.threshold = 1;
  statements.rootKeys = {rootKeys[1].publicKey()};
  root.Add(AddRootSignature(WriteRootStatements(statements), rootKeys[1]));
  strHelpers.Add(StrHelpersInput(0, ";", "57;abc"));
  strHelpers.Add(StrHelpersInput(1048576, ";", "a;;b;"));
  // The separator overlaps itself in this text: it matches at 0 and at 1, but both matches share
  // the middle character.
  strHelpers.Add(StrHelpersInput(1073741824, "aa", "aaa"));
  // The 64-bit 1 matters: shifting a 32-bit int by 50 is undefined.
  strHelpers.Add(StrHelpersInput(std::int64_t{1} << 50, "**", "  a b\t\r\n"));
  strHelpers.Add(StrHelpersInput(-5, ";", "\x01 x \x20"));

  const std::string multipart =
      "--XyZzY\r\n"
      "Content-Disposition: form-data; name=\"log\"; filename=\"a.log\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line one\r\nline two\r\n"
      "--XyZzY--\r\n";
  // The body's first line doubles as the URL, here with a host, a port and a path; the multipart
  // text after it still holds the boundary pair.
  post.Add(std::string(1, '\0') + "127.0.0.1:8470/updatefailed\r\n" +
           multipart);
  post.Add(std::string(1, '\0') + multipart);
  // This first line has no slash and no colon, so as a URL it takes the path "/" and port 80.
  post.Add(std::string(1, '\3') +
           "download error, please try later.\r\n"
           "12:00:00.000  LogMode: 3 \r\n"
           "12:00:00.001  Updating to version 2\r\n");
  post.Add(std::string(1, '\1') + "updates.example.com:8080/a/b?c=d");
}

}  // namespace

}  // namespace vellumtide

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, 1 a failure while writing seeds.
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds OUT\n";
    return 2;
  }
  try {
    vellumtide::WriteSeeds(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
