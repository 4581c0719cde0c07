// verify as a program: keys that are no usable point are refused with one
// line, and a site that cannot be written, a
// read-only mount or another user's, is checked all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/publish_program.h"
#include "support/studio_fixture.h"
#include "support/test_mounts.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

class VerifyProgramTest : public StudioTest {
 protected:
  VerifyProgramTest() {
    const PublishRun pack =
        RunPublishProgram({"pack", "--game", game_.string(), "--version", "4",
                           "--out", site_.string(), "--sign", key_.string()});
    EXPECT_EQ(pack.exitCode, 0) << pack.err;
  }

  PublishRun Verify(const std::string& key) {
    return RunPublishProgram(
        {"verify", site_.string(), "--version", "4", "--key", key});
  }
};

TEST_F(VerifyProgramTest, KeysThatAreNoUsablePointAreRefusedWithOneLine) {
  const struct {
    const char* key;
    const char* why;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "it is a point of small order"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "it is a point of small order"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "it is a point of small order"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "canonical encoding"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "it is not a point of the curve"},
      {"0300000000000000000000000000000000000000000000000000000000000000",
       "prime-order group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PublishRun run = Verify(c.key);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(
        "vellumtide-publish: --key is not a usable Ed25519 public key: "))
        << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
  EXPECT_EQ(Verify(publicKey_).exitCode, 0);
}

// The site's files and folders with the given modes, or their usual ones.
void SetModes(const fs::path& site, mode_t folders, mode_t files) {
  for (const auto& e : fs::recursive_directory_iterator(site)) {
    chmod(e.path().c_str(), e.is_directory() ? folders : files);
  }
  chmod(site.c_str(), folders);
}

// Nothing in the site can be written: a read-only mount as root (whom file
// modes do not stop), the files' modes otherwise.
TEST_F(VerifyProgramTest, AReadOnlySiteIsVerified) {
  const std::string list = (site_ / "update/4/filelist").string();
  BindMount mount(site_, true);
  if (!mount.mounted()) {
    ASSERT_NE(geteuid(), 0u) << "root, and cannot mount";
    SetModes(site_, 0555, 0444);
  }
  const PublishRun verified = Verify(publicKey_);
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_NE(verified.out.find("Version 4 verified: 100 files"),
            std::string::npos)
      << verified.out;

  // pack reads a previous list from it too; resign cannot write, and says so.
  const PublishRun packed = RunPublishProgram(
      {"pack", "--game", game_.string(), "--version", "5", "--out",
       (temp_ / "other-site").string(), "--previous", list});
  EXPECT_EQ(packed.exitCode, 0) << packed.err;
  const PublishRun resigned = RunPublishProgram(
      {"resign", site_.string(), "--version", "4", "--key", key_.string()});
  EXPECT_EQ(resigned.exitCode, 1);
  EXPECT_NE(resigned.err.find("vellumtide-publish: cannot write "),
            std::string::npos)
      << resigned.err;
  if (!mount.mounted()) SetModes(site_, 0755, 0644);
}

}  // namespace
}  // namespace vellumtide
