// Signatures that expire: pack's default expiry, resign renewing a published
// version in place, and the expiry notes and warnings of pack, resign and
// verify, all through the real program as a studio's cron job runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "support/publish_program.h"
#include "support/studio_fixture.h"
#include "support/tree_snapshot.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using publish::LoadSigningKey;
using publish::VersionFolder;

constexpr std::int64_t kDay = 86400;

class ResignTest : public StudioTest {
 protected:
  // The program with args, then extra.
  PublishRun Run(std::vector<std::string> args,
                 const std::vector<std::string>& extra = {}) {
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublishProgram(args);
  }

  PublishRun Pack(int version, const std::vector<std::string>& extra) {
    return Run({"pack", "--out", site_.string(), "--game", game_.string(),
                "--version", std::to_string(version)},
               extra);
  }

  PublishRun Resign(int version, const std::vector<std::string>& extra = {}) {
    return Run({"resign", site_.string(), "--version", std::to_string(version),
                "--key", key_.string()},
               extra);
  }

  PublishRun Verify(int version) {
    return Run({"verify", site_.string(), "--version", std::to_string(version),
                "--key", publicKey_});
  }

  fs::path SignaturePath(int version) {
    return VersionFolder(site_, version) / kSignatureFileName;
  }

  SignatureFile Signature(int version) {
    const SignatureFileParse parsed =
        ParseSignatureFile(ReadTestFile(SignaturePath(version)));
    EXPECT_TRUE(parsed.file) << parsed.error;
    return parsed.file.value_or(SignatureFile{});
  }

  // Rewrites version's signature with expires, as if made back then.
  void SignWithExpiry(int version, std::int64_t expires) {
    SignedList list = Signature(version).list;
    list.expires = expires;
    const fs::path file = SignaturePath(version);
    fs::remove(file);
    WriteTestFile(file, WriteSignatureFile(list, LoadSigningKey(key_)));
  }
};

// What --expires makes of a signature, 90 days when not given.
TEST_F(ResignTest, PackSignsWithAnExpiryByDefault) {
  const struct {
    std::vector<std::string> expires;
    std::optional<std::int64_t> days;
    bool warned;
  } cases[] = {
      {{}, 90, false},
      {{"--expires", "30"}, 30, false},
      {{"--expires", "0"}, std::nullopt, false},
      {{"--expires", "5"}, 5, true},
      {{"--expires", "36500"}, 36500, false},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(version);
    std::vector<std::string> args = {"--sign", key_.string()};
    args.insert(args.end(), c.expires.begin(), c.expires.end());
    const std::int64_t before = std::time(nullptr);
    const PublishRun run = Pack(version, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::optional<std::int64_t> expires = Signature(version).list.expires;
    ASSERT_EQ(expires.has_value(), c.days.has_value());
    if (c.days) {
      EXPECT_GE(*expires, before + *c.days * kDay);
      EXPECT_LE(*expires, std::time(nullptr) + *c.days * kDay);
      EXPECT_NE(run.out.find(", expires " + FormatUtcTime(*expires) + "\n"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_NE(run.out.find(", no expiry\n"), std::string::npos) << run.out;
    }
    if (c.warned) {
      EXPECT_EQ(run.err,
                "vellumtide-publish: warning: the signature of version " +
                    std::to_string(version) + " expires in 5 days, at " +
                    FormatUtcTime(*expires) +
                    "; updaters refuse the version from then on unless it is "
                    "renewed with \"vellumtide-publish resign " +
                    site_.string() + " --version " + std::to_string(version) +
                    " --key KEYFILE\"\n");
    } else {
      EXPECT_EQ(run.err, "");
    }
    ++version;
  }
  for (const char* bad : {"-1", "36501", "x"}) {
    const PublishRun run =
        Pack(version, {"--sign", key_.string(), "--expires", bad});
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_NE(run.err.find("--expires must be a number from 0 to 36500"),
              std::string::npos)
        << run.err;
  }
  const PublishRun unsignedRun = Pack(version, {"--expires", "5"});
  EXPECT_EQ(unsignedRun.exitCode, 2);
  EXPECT_NE(unsignedRun.err.find("--expires needs --sign"), std::string::npos);
  EXPECT_FALSE(fs::exists(VersionFolder(site_, version)));
}

// Renewal keeps every statement but the expiry, replaces only the signature
// file, says one line, and works on a signature that has lapsed already.
TEST_F(ResignTest, ResignRenewsInPlaceAndNothingElseChanges) {
  ASSERT_EQ(Pack(7, {"--sign", key_.string(), "--expires", "3"}).exitCode, 0);
  const SignatureFile before = Signature(7);
  const TreeSnapshot tree = SnapshotTree(site_, {"update/7/filelist.sig"});
  for (const std::int64_t lapsed : {std::int64_t{0}, 2 * kDay}) {
    SCOPED_TRACE(lapsed);
    if (lapsed) {
      SignWithExpiry(7, std::time(nullptr) - lapsed);
      EXPECT_EQ(Verify(7).exitCode, 1);
    }
    const std::int64_t start = std::time(nullptr);
    const PublishRun run = Resign(7, {"--expires", "30"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const SignatureFile after = Signature(7);
    ASSERT_TRUE(after.list.expires);
    EXPECT_GE(*after.list.expires, start + 30 * kDay);
    EXPECT_LE(*after.list.expires, std::time(nullptr) + 30 * kDay);
    EXPECT_EQ(run.out, "Renewed filelist.sig of version 7 with key " +
                           publicKey_ + ", expires " +
                           FormatUtcTime(*after.list.expires) + "\n");
    EXPECT_EQ(run.err, "");
    SignedList same = after.list;
    same.expires = before.list.expires;
    EXPECT_EQ(same, before.list);
    EXPECT_EQ(after.key, before.key);
    EXPECT_TRUE(
        SnapshotChanges(tree, SnapshotTree(site_, {"update/7/filelist.sig"}))
            .empty());
    const PublishRun verified = Verify(7);
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
  }
  ASSERT_EQ(Resign(7, {"--expires", "0"}).exitCode, 0);
  EXPECT_FALSE(Signature(7).list.expires);
  EXPECT_EQ(Resign(7).exitCode, 0);
  EXPECT_TRUE(Signature(7).list.expires);
}

// A reader of the signature file while it is renewed again and again sees
// a whole file every time, the old or the new one.
TEST_F(ResignTest, RenewalReplacesTheFileInOneStep) {
  ASSERT_EQ(Pack(7, {"--sign", key_.string()}).exitCode, 0);
  const fs::path file = SignaturePath(7);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = ReadTestFile(file);
      if (!ParseSignatureFile(text).file) ++broken;
      ++reads;
    }
  });
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Resign(7, {"--expires", std::to_string(10 + i)}).exitCode, 0);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0);
  // No temporary file is left; the one name with a dot is pack's record.
  for (const auto& e : fs::directory_iterator(VersionFolder(site_, 7))) {
    if (e.path().filename() == ".vellumtide-packing") continue;
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// What resign refuses leaves the signature file as it was.
TEST_F(ResignTest, RefusalsLeaveTheSignatureAsItWas) {
  ASSERT_EQ(Pack(7, {"--sign", key_.string()}).exitCode, 0);
  ASSERT_EQ(Pack(8, {}).exitCode, 0);
  const fs::path otherKey = temp_ / "other.key";
  ASSERT_EQ(Run({"keygen", "--out", otherKey.string()}).exitCode, 0);
  const fs::path list = VersionFolder(site_, 7) / kFileListName;
  const std::string listBytes = ReadTestFile(list);
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;
    int exitCode;
    const char* error;
  } cases[] = {
      {"another key",
       [] {},
       {"resign", site_.string(), "--version", "7", "--key", otherKey.string()},
       1,
       "the version is signed with another key"},
      {"the list changed",
       [&] { WriteTestFile(list, listBytes + "x;0;0;0\r\n"); },
       {"resign", site_.string(), "--version", "7", "--key", key_.string()},
       1,
       "the file list differs from the signed one"},
      {"unsigned",
       [] {},
       {"resign", site_.string(), "--version", "8", "--key", key_.string()},
       1,
       "the signature file filelist.sig is missing"},
      {"not published",
       [] {},
       {"resign", site_.string(), "--version", "9", "--key", key_.string()},
       1,
       "version 9 is not published in"},
      {"no key",
       [] {},
       {"resign", site_.string(), "--version", "7"},
       2,
       "resign needs --key"},
      {"no site",
       [] {},
       {"resign", "--version", "7", "--key", key_.string()},
       2,
       "resign needs exactly one SITE"},
      {"expiry out of range",
       [] {},
       {"resign", site_.string(), "--version", "7", "--key", key_.string(),
        "--expires", "36501"},
       2,
       "--expires must be a number from 0 to 36500"},
  };
  const TreeSnapshot tree = SnapshotTree(site_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTestFile(list, listBytes);
    c.change();
    const TreeSnapshot changed = SnapshotTree(site_);
    const PublishRun run = Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(SnapshotChanges(changed, SnapshotTree(site_)).empty());
  }
  WriteTestFile(list, listBytes);
  EXPECT_TRUE(SnapshotChanges(tree, SnapshotTree(site_)).empty());
}

// Each of pack, resign and verify names the current version's expiry when it
// handled another one, and warns when it is near or past.
TEST_F(ResignTest, TheCurrentVersionsExpiryIsToldAndWarnedOf) {
  ASSERT_EQ(Pack(1, {"--sign", key_.string(), "--expires", "20"}).exitCode, 0);
  const std::int64_t farExpiry = *Signature(1).list.expires;
  const PublishRun far = Pack(2, {"--sign", key_.string(), "--no-current"});
  ASSERT_EQ(far.exitCode, 0) << far.err;
  EXPECT_NE(far.out.find("Current version 1: its signature expires " +
                         FormatUtcTime(farExpiry) + "\n"),
            std::string::npos)
      << far.out;
  EXPECT_EQ(far.err, "");

  const std::int64_t nearExpiry = std::time(nullptr) + 10 * kDay + 3600;
  SignWithExpiry(1, nearExpiry);
  const std::string near =
      "warning: the signature of version 1 expires in 10 "
      "days, at " +
      FormatUtcTime(nearExpiry) + ";";
  const std::int64_t pastExpiry = std::time(nullptr) - 60;
  const std::string past = "warning: the signature of version 1 expired at " +
                           FormatUtcTime(pastExpiry) +
                           "; updaters refuse the version until it is renewed "
                           "with \"vellumtide-publish resign " +
                           site_.string() + " --version 1 --key KEYFILE\"\n";
  const struct {
    const char* what;
    std::function<PublishRun()> run;
  } commands[] = {
      {"pack",
       [&] {
         return Pack(3, {"--sign", key_.string(), "--no-current"});
       }},
      {"pack unsigned", [&] { return Pack(4, {"--no-current"}); }},
      {"resign", [&] { return Resign(2); }},
      {"verify", [&] { return Verify(2); }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.what);
    SignWithExpiry(1, nearExpiry);
    PublishRun run = c.run();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Current version 1: its signature expires " +
                           FormatUtcTime(nearExpiry) + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("vellumtide-publish: " + near), 0u) << run.err;
  }
  SignWithExpiry(1, pastExpiry);
  const PublishRun lapsed = Verify(2);
  EXPECT_EQ(lapsed.exitCode, 0);
  EXPECT_EQ(lapsed.err, "vellumtide-publish: " + past);

  // Renewed, the current version is quiet again; the handled one is the
  // current one, so no second line.
  ASSERT_EQ(Resign(1).exitCode, 0);
  const PublishRun renewed = Verify(1);
  EXPECT_EQ(renewed.exitCode, 0);
  EXPECT_EQ(renewed.err, "");
  EXPECT_EQ(renewed.out.find("Current version"), std::string::npos);
}

}  // namespace
}  // namespace vellumtide
