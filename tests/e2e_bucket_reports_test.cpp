// A studio whose update host is a bucket: the site served as static files
// that take no POST (rclone serve http over a folder, at the bucket updater's
// update host 127.0.0.1:8473/bucket), and its failure reports taken by a
// collector of their own (serve --reports-only at 127.0.0.1:8474, the
// updater's report host) that stores them through rclone.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/own_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bucket updater's update host and report host.
constexpr int kBucketPort = 8473;
constexpr int kCollectorPort = 8474;

fs::path BucketUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-bucket";
}

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

TEST(BucketReportsTest, AFailedRunIsReportedToTheCollector) {
  if (system("command -v rclone >/dev/null") != 0) {
    GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
  }
  const std::string why =
      EnterOwnNetwork("127.0.0.1:" + std::to_string(kBucketPort));
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ScopedEnv config("RCLONE_CONFIG", (dir / "rclone.conf").string());
  const SampleVersions versions = MakeSampleVersions(dir.path(), false);
  const fs::path bucket = dir / "root/bucket";
  PublishVersions(versions, bucket);
  // A file the update needs is missing from the bucket: the run fails after
  // the list has come, which the updater reports.
  ASSERT_FALSE(versions.fetched.empty());
  const std::string missing =
      publish::PackedFileRelativePath(versions.fetched.front());
  ASSERT_TRUE(fs::remove(publish::VersionFolder(bucket, 2) / missing));

  ChildProcess staticHost({"/bin/sh",
                           {"-c",
                            "exec rclone serve http \"$0\" --addr "
                            "127.0.0.1:" +
                                std::to_string(kBucketPort),
                            (dir / "root").string()},
                           {},
                           {},
                           false});
  ASSERT_TRUE(WaitUntil([] { return LoopbackPortListens(kBucketPort); }, 30s))
      << staticHost.Output();
  const fs::path reports = dir / "reports";
  PublishServeProcess collector({"serve", "--reports-only", "--port",
                                 std::to_string(kCollectorPort), "--reports-to",
                                 ":local:" + reports.string()});
  // The bucket takes no report.
  httplib::Client toBucket("127.0.0.1", kBucketPort);
  const auto refused = toBucket.Post("/bucket/updatefailed", "x", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);

  const fs::path game = dir / "game";
  const fs::path temp = dir / "temp";
  fs::create_directories(temp);
  InstallGame(versions.v1, game,
              "127.0.0.1:" + std::to_string(kBucketPort) + "/bucket");
  auto updater =
      StartPlayerUpdater(game, temp, false, {}, BucketUpdaterBinary());
  ASSERT_TRUE(WaitUntil([&] { return !FilesIn(reports).empty(); }, 60s))
      << updater->Output() << collector.Output();
  const std::vector<fs::path> stored = FilesIn(reports);
  ASSERT_EQ(stored.size(), 1u);
  const std::string report = ReadTestFile(stored.front());
  EXPECT_EQ(report.rfind("download error, please try later.\r\n", 0), 0u)
      << report;
  // The log's tail: the run up to the file it could not fetch.
  EXPECT_NE(report.find("/bucket/update/2/" + missing), std::string::npos)
      << report;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return collector.Output().find("\"POST /updatefailed\" 200") !=
               std::string::npos;
      },
      10s))
      << collector.Output();
}

}  // namespace
}  // namespace vellumtide
