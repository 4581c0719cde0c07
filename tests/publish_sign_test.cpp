// keygen, pack --sign and verify through the command line, in real folders;
// the signature file's digests checked against OpenSSL's SHA-256.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "tools/publish/cli/publish_cli.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/site_layout.h"
#include "trust/hex_text.h"
#include "trust/signature_file.h"

namespace fs = std::filesystem;

namespace vellumtide::publish {
namespace {

// The reference digest: a one-shot hash that shares no code with the signature file's digests in
// this test. It goes by data.size(), so zero bytes inside the content and an empty file are hashed
// as they stand.
std::string OpenSslSha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest);
  return ToHex(digest, sizeof digest);
}

// Every file below root by its path relative to root, with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
  // Keyed by relative path, so two trees under different roots compare equal with ==, whatever
  // order the folders are walked in. Folders themselves are not recorded, so an empty one makes no
  // difference.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), root).string()] = ReadTestFile(e.path());
    }
  }
  return files;
}

class PublishSignTest : public ::testing::Test {
 protected:
  PublishSignTest() {
    // The two files added below make 112, the count the verify message is checked for.
    files_ = SampleGame(110);
    files_.push_back({"a b\xC3\xA9.txt", "blank and a UTF-8 letter"});
    files_.push_back({"empty.dat", ""});
    WriteGame(game_, files_);
  }

  // Runs the tool inside the test process. Each run replaces out_ and err_, so a test has to look
  // at them before its next Run, Pack, Verify or Keygen.
  int Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = RunPublishTool(args, out, err, [] {});
    out_ = out.str();
    err_ = err.str();
    return code;
  }

  // Makes the key file and returns the public key that keygen printed.
  std::string Keygen() {
    EXPECT_EQ(Run({"keygen", "--out", key_.string()}), kExitOk) << err_;
    const std::size_t at = out_.find("Public key: ");
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_NE(at, std::string::npos) << out_;
    // "Public key: " is 12 characters long; the 64 after it are the hex digits of a 32-byte key.
    return out_.substr(at + 12, 64);
  }

  int Pack(const fs::path& site, int version,
           std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack",
                                     "--game",
                                     game_.string(),
                                     "--version",
                                     std::to_string(version),
                                     "--out",
                                     site.string(),
                                     "--threads",
                                     "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // Looks at site_ only; a tree packed into another folder is not checked by this.
  int Verify(int version, const std::string& publicKey) {
    return Run({"verify", site_.string(), "--version", std::to_string(version),
                "--key", publicKey});
  }

  // Declared before the paths, whose initialisers use it: members are initialised in order of
  // declaration.
  TempDir temp_;
  const fs::path game_ = temp_ / "game";
  const fs::path site_ = temp_ / "site";
  const fs::path key_ = temp_ / "studio.key";
  std::vector<SampleFile> files_;
  std::string out_, err_;
};

TEST_F(PublishSignTest, KeygenWritesAKeyOnlyItsOwnerCanRead) {
  // With no mask the file gets exactly the mode keygen asks for. Under 077 a careless 0666 would
  // also come out as 0600, and the mode check below would prove nothing.
  const mode_t oldMask = umask(0);  // the widest a careless shell may have
  const std::string publicKey = Keygen();
  // The mask belongs to the whole process, so it is put back before anything else creates files.
  umask(oldMask);
  EXPECT_EQ(out_.find("-DVELLUMTIDE_UPDATE_KEY=" + publicKey + "\n") !=
                std::string::npos,
            true)
      << out_;
  EXPECT_TRUE(FromHex(publicKey, 32)) << publicKey;
  struct stat st {};
  // lstat does not follow links, so a link in the key's place would fail the regular file check.
  ASSERT_EQ(lstat(key_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string keyText = ReadTestFile(key_);
  EXPECT_TRUE(keyText.starts_with("vellumtide-signing-key 1\npublic " +
                                  publicKey + "\nsecret "))
      << keyText;

  // Never over an existing file, nor through a link.
  EXPECT_EQ(Run({"keygen", "--out", key_.string()}), kExitFailed);
  EXPECT_EQ(ReadTestFile(key_), keyText);
  const fs::path link = temp_ / "link.key";
  // The link's target does not exist. A check that follows links would find nothing there, and
  // creating the file through the link would make elsewhere.key, which is looked for below.
  fs::create_symlink(temp_ / "elsewhere.key", link);
  EXPECT_EQ(Run({"keygen", "--out", link.string()}), kExitFailed);
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere.key"));

  // Two runs, two keys.
  const fs::path second = temp_ / "second.key";
  ASSERT_EQ(Run({"keygen", "--out", second.string()}), kExitOk);
  EXPECT_EQ(out_.find(publicKey), std::string::npos);
}

TEST_F(PublishSignTest, SignedPackBindsListAndContentAndChangesNothingElse) {
  const std::string publicKey = Keygen();
  ASSERT_EQ(Pack(site_, 3, {"--sign", key_.string(), "--expires", "30"}),
            kExitOk)
      << err_;
  EXPECT_NE(
      out_.find("Signed filelist.sig with key " + publicKey + ", expires "),
      std::string::npos)
      << out_;

  const fs::path folder = VersionFolder(site_, 3);
  const std::string list = ReadTestFile(folder / "filelist");
  const std::string text = ReadTestFile(folder / "filelist.sig");
  const SignatureFileParse parsed = ParseSignatureFile(text);
  ASSERT_TRUE(parsed.file) << parsed.error;
  const SignedList& signedList = parsed.file->list;
  EXPECT_EQ(PublicKeyText(parsed.file->key), publicKey);
  EXPECT_EQ(signedList.version, 3);
  ASSERT_TRUE(signedList.expires);
  const std::int64_t now = time(nullptr);
  // The expiry is 30 days of 86400 seconds, 2592000 in all, from the moment of signing. The clock
  // is read here only after pack has ended, so a minute is allowed either way.
  EXPECT_GE(*signedList.expires, now + 30 * 86400 - 60);
  EXPECT_LE(*signedList.expires, now + 30 * 86400 + 60);
  EXPECT_EQ(Sha256Hex(signedList.listSha256), OpenSslSha256Hex(list));
  std::map<std::string, std::string> contents;
  for (const SampleFile& f : files_) contents[f.name] = f.content;
  // Equal counts, known names and the strictly rising order checked in the loop together mean that
  // each game file is signed exactly once: a duplicate would break the order, and a missing file
  // the count.
  ASSERT_EQ(signedList.files.size(), files_.size());
  std::string previous;
  for (const SignedFile& f : signedList.files) {
    ASSERT_TRUE(contents.count(f.name)) << f.name;
    // The digest is of the file's original content, not of its packed form in the site.
    EXPECT_EQ(Sha256Hex(f.sha256), OpenSslSha256Hex(contents[f.name]))
        << f.name;
    EXPECT_LT(previous, f.name);  // the list's order
    previous = f.name;
  }

  ASSERT_EQ(Verify(3, publicKey), kExitOk) << err_;
  EXPECT_NE(out_.find("Version 3 verified: 112 files"), std::string::npos)
      << out_;

  // Unsigned, the same game gives the same tree without the signature file.
  const fs::path unsignedSite = temp_ / "unsigned";
  ASSERT_EQ(Pack(unsignedSite, 3), kExitOk) << err_;
  // Read after verify has run on this site and not on the other, so a file left behind by verify
  // would also show as a difference.
  std::map<std::string, std::string> signedFiles = Files(site_);
  // A result of 1 proves the signature file was there; what remains must match in both paths and
  // bytes.
  EXPECT_EQ(signedFiles.erase("update/3/filelist.sig"), 1u);
  EXPECT_EQ(signedFiles, Files(unsignedSite));
}

TEST_F(PublishSignTest, VerifyNamesWhatIsWrong) {
  const std::string publicKey = Keygen();
  ASSERT_EQ(Pack(site_, 3, {"--sign", key_.string()}), kExitOk) << err_;
  const fs::path folder = VersionFolder(site_, 3);
  const std::string list = ReadTestFile(folder / "filelist");
  const std::string signature = ReadTestFile(folder / "filelist.sig");
  const std::string firstPacked =
      (folder / PackedFileRelativePath(ReadFileList(list)[0].name)).string();
  const std::string packed = ReadTestFile(firstPacked);
  const Ed25519KeyPair otherKey = GenerateEd25519KeyPair();
  SignedList expired = ParseSignatureFile(signature).file->list;
  // Changing the list voids its signature, so the case below signs it again with otherKey and
  // verifies with that key. Only the expiry, one second ago, is then left to refuse.
  expired.expires = time(nullptr) - 1;
  // A plain copy, so the signature in folder 4 still states version 3.
  fs::copy(folder, VersionFolder(site_, 4), fs::copy_options::recursive);

  // One way to spoil the site or the call: change alters the files, then version and key go to
  // verify, and error must appear in its message. Where change does nothing, the version or key
  // alone is wrong.
  struct Case {
    const char* what;
    std::function<void()> change;
    int version;
    std::string key;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"other key", [] {}, 3, PublicKeyText(otherKey.publicKey()),
       "the version is signed with another key ("},
      {"other version", [] {}, 4, publicKey,
       "the signature is for version 3, not 4"},
      {"missing", [&] { fs::remove(folder / "filelist.sig"); }, 3, publicKey,
       "the signature file filelist.sig is missing"},
      {"malformed", [&] { WriteTestFile(folder / "filelist.sig", "x\n"); }, 3,
       publicKey, "the signature file is malformed: line 1"},
      {"expired",
       [&] {
         fs::remove(folder / "filelist.sig");
         WriteTestFile(folder / "filelist.sig",
                       WriteSignatureFile(expired, otherKey));
       },
       3, PublicKeyText(otherKey.publicKey()), "the signature expired at "},
      {"list changed",
       [&] { WriteTestFile(folder / "filelist", list + "x;0;0;0\r\n"); }, 3,
       publicKey, "the file list differs from the signed one"},
      {"packed file changed",
       [&] {
         std::string changed = packed;
         // Flips one bit of the last byte, so the size stays the same and only the content
         // differs.
         changed.back() ^= 1;
         WriteTestFile(firstPacked, changed);
       },
       3, publicKey, ": cannot unpack: "},
  };
  for (const Case& c : cases) {
    // Every round puts back all three files that a case may alter and verifies them, so the
    // failure that follows comes from this case's change and not from an earlier one. A new case
    // that touches another file must have it restored here too.
    WriteTestFile(folder / "filelist", list);
    WriteTestFile(folder / "filelist.sig", signature);
    WriteTestFile(firstPacked, packed);
    ASSERT_EQ(Verify(3, publicKey), kExitOk) << c.what << ": " << err_;
    c.change();
    EXPECT_EQ(Verify(c.version, c.key), kExitFailed) << c.what;
    EXPECT_NE(err_.find(c.error), std::string::npos) << c.what << ": " << err_;
  }
}

TEST_F(PublishSignTest, ABadKeyFileLeavesTheSiteUntouched) {
  const std::string publicKey = Keygen();
  const std::string keyText = ReadTestFile(key_);
  const fs::path bad = temp_ / "bad.key";
  auto writeKey = [&](const std::string& text, mode_t mode) {
    // Removed first because the link case leaves bad pointing at key_: writing or changing the
    // mode through that link would alter the real key, which later steps still use.
    fs::remove(bad);
    WriteTestFile(bad, text);
    // Set after the file is made, since the mode at creation depends on the process's mask.
    chmod(bad.c_str(), mode);
  };
  std::string otherPublic = keyText;
  // "public " is 7 characters, so this swaps just the 64 digits after it. The secret half still
  // belongs to the first pair, and the file stays well formed.
  otherPublic.replace(otherPublic.find("public ") + 7, 64,
                      PublicKeyText(GenerateEd25519KeyPair().publicKey()));
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(bad); }, "No such file"},
      {"readable by others", [&] { writeKey(keyText, 0644); },
       "group or others may read it"},
      {"a link",
       [&] {
         fs::remove(bad);
         fs::create_symlink(key_, bad);
       },
       "is a symbolic link"},
      {"not a key", [&] { writeKey("public " + publicKey + "\n", 0600); },
       "not a signing key file"},
      {"upper-case hex",
       [&] {
         std::string upper = keyText;
         // Starts behind "secret ", so the labels and the public key keep their case; digits and
         // the line end are unchanged by toupper.
         for (std::size_t i = upper.find("secret ") + 7; i < upper.size(); ++i)
           upper[i] = static_cast<char>(std::toupper(upper[i]));
         writeKey(upper, 0600);
       },
       "not a signing key file"},
      {"public key of another pair", [&] { writeKey(otherPublic, 0600); },
       "is damaged"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(Pack(site_, 3, {"--sign", bad.string()}), kExitFailed) << c.what;
    EXPECT_NE(err_.find(c.error), std::string::npos) << c.what << ": " << err_;
    // Nothing creates site_ before this loop, so its absence shows that the key was refused before
    // pack wrote anything.
    EXPECT_FALSE(fs::exists(site_)) << c.what;
  }

  EXPECT_EQ(Pack(site_, 3, {"--expires", "3"}), kExitUsage);
  EXPECT_NE(err_.find("--expires needs --sign"), std::string::npos) << err_;
  // The key file is good here, so the number of days is what gets refused, as a usage error and
  // not as a failed run.
  EXPECT_EQ(Pack(site_, 3, {"--sign", key_.string(), "--expires", "36501"}),
            kExitUsage);
  // As long as a real key, 64 digits, but in upper case.
  EXPECT_EQ(Run({"verify", site_.string(), "--version", "3", "--key",
                 std::string(64, 'A')}),
            kExitUsage);
  EXPECT_FALSE(fs::exists(site_));
}

TEST_F(PublishSignTest, AFolderNamedLikeTheSignatureFileIsRefused) {
  Keygen();
  // In the packed version this folder would take the very path where the signature file belongs.
  WriteTestFile(game_ / "filelist.sig" / "inside.dat", "x");
  EXPECT_EQ(Pack(site_, 3, {"--sign", key_.string()}), kExitFailed);
  EXPECT_NE(err_.find("would hide the signature file"), std::string::npos)
      << err_;
  EXPECT_FALSE(fs::exists(site_));
}

}  // namespace
}  // namespace vellumtide::publish
