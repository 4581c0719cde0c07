// The remote as push reaches it: how it is named in messages (secrets
// masked), and rclone run for real against a local folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/push/rclone_remote.h"

namespace vellumtide {

using publish::EPublishError;
using publish::RcloneRemote;
using publish::RemoteEntry;

namespace {

namespace fs = std::filesystem;

// Secrets of a connection string reach rclone through its environment: an
// rclone that records its argv and environment, and fails echoing them.
TEST(RcloneRemoteTest, SecretsNeverGoOnTheCommandLine) {
  TempDir dir;
  const fs::path fake = dir / "rclone";
  WriteTestFile(fake,
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\nenv > "
                "\"$0.env\"\necho \"failed: $*; $RCLONE_SFTP_PASS "
                "$RCLONE_SFTP_URL\" >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  const RcloneRemote remote(
      ":sftp,host=127.0.0.1,pass=0bscured-Secret,url='http://me:Pw-in-url@"
      "127.0.0.1/':files",
      fake.string());
  EXPECT_EQ(remote.shown(),
            ":sftp,host=127.0.0.1,pass=***,url=http://me:***@127.0.0.1/:files");
  std::string message;
  try {
    remote.List("", false, false);
  } catch (const EPublishError& e) {
    message = e.what();
  }
  const std::string argv = ReadTestFile(dir / "rclone.argv");
  const std::string env = ReadTestFile(dir / "rclone.env");
  EXPECT_NE(argv.find(":sftp,host=127.0.0.1:files"), std::string::npos) << argv;
  EXPECT_NE(env.find("RCLONE_SFTP_PASS=0bscured-Secret\n"), std::string::npos);
  EXPECT_NE(env.find("RCLONE_SFTP_URL=http://me:Pw-in-url@127.0.0.1/\n"),
            std::string::npos);
  EXPECT_NE(message.find("cannot list :sftp,host=127.0.0.1,pass=***"),
            std::string::npos)
      << message;
  for (const char* secret : {"0bscured-Secret", "Pw-in-url"}) {
    EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }

  // A configured remote's name that no variable can carry is refused.
  try {
    RcloneRemote("my.cdn,secret_access_key=abcdef:bucket", fake.string());
    ADD_FAILURE() << "not refused";
  } catch (const EPublishError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "put it in rclone's configuration (rclone config) or its "
                  "RCLONE_CONFIG_<NAME>_SECRET_ACCESS_KEY variable instead"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find("abcdef"), std::string::npos);
  }
}

TEST(RcloneRemoteTest, SecretsNeverShow) {
  ScopedEnv env("RCLONE_CONFIG_CDN_SECRET_ACCESS_KEY", "from-the-environment");
  const struct {
    std::string remote;
    std::string shown;
    std::vector<std::string> secrets;
  } cases[] = {
      {"cdn:bucket/live", "cdn:bucket/live", {}},
      {"/srv/site", "/srv/site", {}},
      {":s3,provider=Other,access_key_id=AKIAEXAMPLE,secret_access_key="
       "s3cr3t-value:bucket",
       ":s3,provider=Other,access_key_id=***,secret_access_key=***:bucket",
       {"AKIAEXAMPLE", "s3cr3t-value"}},
      {":sftp,host=example.com,pass='quoted,pass:word',user=me:files",
       ":sftp,host=example.com,pass=***,user=me:files",
       {"quoted,pass:word"}},
      {"cdn,sas_url=\"https://x/?sig=abcdef\":container",
       "cdn,sas_url=***:container",
       {"https://x/?sig=abcdef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const RcloneRemote remote(c.remote);
    EXPECT_EQ(remote.shown(), c.shown);
    std::string text = "Failed to create file system for \"" + c.remote +
                       "\" with from-the-environment";
    text = remote.Scrub(text);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("from-the-environment"), std::string::npos) << text;
  }
}

class LocalRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v rclone >/dev/null") != 0) {
      GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
    }
  }
  TempDir temp_;
  ScopedEnv config_{"RCLONE_CONFIG", (temp_ / "rclone.conf").string()};
  ScopedEnv cache_{"RCLONE_CACHE_DIR", (temp_ / "cache").string()};
  const fs::path remoteDir_ = temp_ / "remote";
  const RcloneRemote remote_{remoteDir_.string()};
};

TEST_F(LocalRemoteTest, MissingThingsReadAsMissing) {
  EXPECT_FALSE(remote_.List("", false, false));
  EXPECT_FALSE(remote_.List("update/3", true, true));
  EXPECT_FALSE(remote_.Stat("getversion"));
  fs::create_directories(remoteDir_);
  const std::optional<std::vector<RemoteEntry>> empty =
      remote_.List("", false, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(LocalRemoteTest, UploadsListsAndReadsBack) {
  const fs::path local = temp_ / "local";
  WriteTestFile(local / "a_", "first");
  WriteTestFile(local / "data/b c_", std::string(300000, 'b'));
  WriteTestFile(local / "left out_", "not named");
  remote_.Upload(local, "update/7", {"a_", "data/b c_"},
                 "Cache-Control: no-store");
  remote_.Write("getversion", "7;", "Cache-Control: no-store");

  std::optional<std::vector<RemoteEntry>> listed =
      remote_.List("update/7", true, true);
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end(),
            [](const RemoteEntry& a, const RemoteEntry& b) {
              return a.path < b.path;
            });
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "a_" : "data/b c_";
    EXPECT_EQ((*listed)[i].path, name);
    EXPECT_EQ((*listed)[i].size,
              static_cast<std::int64_t>(fs::file_size(local / name)));
    std::string md5 = FileDigest(local / name);
    std::transform(md5.begin(), md5.end(), md5.begin(), ::tolower);
    EXPECT_EQ((*listed)[i].md5, md5);
  }
  EXPECT_EQ(remote_.Read("getversion", 64), "7;");
  const std::optional<RemoteEntry> stat = remote_.Stat("getversion");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 2);
  EXPECT_LE(std::abs(stat->modTime - time(nullptr)), 60);
  EXPECT_THROW(remote_.Read("update/7/data/b c_", 1000), EPublishError);

  remote_.Purge("update/7");
  EXPECT_FALSE(fs::exists(remoteDir_ / "update/7"));
}

}  // namespace

}  // namespace vellumtide
