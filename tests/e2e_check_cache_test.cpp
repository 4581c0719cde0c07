// The check cache through the real updater: version 2 of the sample game is
// installed and served, the updater built with the cache runs once to warm
// it and once more, and the second run's "Check cache: <trusted> trusted,
// <hashed> hashed" line tells which files it read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/check_cache.h"
#include "cache/check_cache_format.h"
#include "cache/file_identity.h"
#include "engine/update_settings.h"
#include "lib/unique_fd.h"
#include "support/child_process.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Past the cache's time granularity, so that files written before are
// settled.
constexpr auto kSettle = 2100ms;
constexpr char kChanged[] = "version.txt";

struct Counts {
  int trusted = -1;
  int hashed = -1;
};

class CheckCacheTest;

struct CacheCase {
  const char* name;
  // Before the warm-up run, right after the game settled (may be empty).
  std::function<void(CheckCacheTest&)> beforeWarmUp;
  // Between the runs (may be empty).
  std::function<void(CheckCacheTest&)> afterWarmUp;
  std::vector<std::string> args;  // of the second run
  // Files the second run hashes; -1: every file the warm-up checked.
  int hashed;
  // A line the second run logs, after "<game>/" is put for "@": "" for
  // none.
  std::string line;
};

void PrintTo(const CacheCase& c, std::ostream* out) { *out << c.name; }

class CheckCacheTest : public EndToEndTest,
                       public ::testing::WithParamInterface<CacheCase> {
 public:
  // For the cases' steps.
  using EndToEndTest::dir_;
  using EndToEndTest::game_;

  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    versions_ = MakeSampleVersions(dir_.path(), false);
    PublishVersions(versions_, site_);
    serve_ =
        std::make_unique<PublishServeProcess>(site_, reports_, updatePort_);
    InstallGame(versions_.v2, game_, serve_->hostPort());
    cacheFile_ = CheckCacheFile(fs::canonical(game_).string());
  }

  // One run to the "Update" button, closed there; the counts of its
  // "Check cache: " line and the lines it logged.
  Counts Run(const std::vector<std::string>& args,
             std::vector<std::string>& lines) {
    // Each run's lines alone.
    fs::remove(game_ / "updating.log");
    auto updater =
        StartPlayerUpdater(game_, temp_, false, args, CachedUpdaterBinary());
    EXPECT_TRUE(updater->WaitForOutput(kUpdateButton)) << updater->Output();
    updater->CloseInput();
    EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
    lines = UpdatingLog();
    Counts counts;
    for (const std::string& line : lines) {
      std::sscanf(line.c_str(), "Check cache: %d trusted, %d hashed",
                  &counts.trusted, &counts.hashed);
    }
    return counts;
  }

  // Writes a new byte at the start of the changed file and puts its size and
  // modification time back, as `touch -r` would.
  void ChangeAByteKeepingTimes(bool newFile) {
    const fs::path file = game_ / kChanged;
    const fs::file_time_type modified = fs::last_write_time(file);
    std::string content = ReadTestFile(file);
    content[0] = static_cast<char>(content[0] ^ 1);
    if (newFile) {
      WriteTestFile(game_ / "replacement", content);
      fs::rename(game_ / "replacement", file);
    } else {
      WriteTestFile(file, content);
    }
    fs::last_write_time(file, modified);
  }

  // Changes a byte of the changed file and then makes its record name the
  // file's new identity beside the old hash, as after a write the file's
  // times did not show (through a mapping made before the record was
  // taken). The next run is the one of run count runs.
  void HideAChangeFromTheRecord(std::uint32_t runs) {
    ChangeAByteKeepingTimes(false);
    // The cache file must be a step younger than the change it records.
    std::this_thread::sleep_for(kSettle);
    CheckCacheParse parse = ParseCheckCache(ReadTestFile(cacheFile_));
    ASSERT_TRUE(parse.data) << parse.error;
    const UniqueFd fd(open((game_ / kChanged).c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<FileIdentity> identity = IdentityOfOpenFile(fd.get());
    ASSERT_TRUE(identity);
    parse.data->records.at(kChanged).identity = *identity;
    parse.data->runs = runs;
    WriteTestFile(cacheFile_, EncodeCheckCache(*parse.data));
  }

  // The run count whose run hashes the changed file's record again.
  static std::uint32_t SampleRunOfTheChangedFile() {
    return static_cast<std::uint32_t>(Fnv1a64(kChanged) % kSampleRuns);
  }

  ScopedEnv cacheHome_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  SampleVersions versions_;
  std::unique_ptr<PublishServeProcess> serve_;
  std::string cacheFile_;
};

TEST_P(CheckCacheTest, SecondRun) {
  const CacheCase& c = GetParam();
  std::this_thread::sleep_for(kSettle);
  if (c.beforeWarmUp) c.beforeWarmUp(*this);
  std::vector<std::string> lines;
  const Counts warm = Run({}, lines);
  ASSERT_GE(warm.hashed, 100) << ::testing::PrintToString(lines);
  EXPECT_EQ(warm.trusted, 0);
  EXPECT_TRUE(AnyLineContains(lines, "Full check: last full check not within"));
  if (c.afterWarmUp) c.afterWarmUp(*this);

  const Counts second = Run(c.args, lines);
  const int hashed = c.hashed < 0 ? warm.hashed : c.hashed;
  EXPECT_EQ(second.hashed, hashed) << ::testing::PrintToString(lines);
  EXPECT_EQ(second.trusted, warm.hashed - hashed);
  if (!c.line.empty()) {
    std::string line = c.line;
    if (const std::size_t at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, cacheFile_);
    }
    EXPECT_TRUE(AnyLineContains(lines, line))
        << line << "\n"
        << ::testing::PrintToString(lines);
  }
}

const CacheCase kCases[] = {
    {"NothingChanged", {}, {}, {}, 0, ""},
    {"AByteChangedWithSizeAndTimesRestored",
     {},
     [](CheckCacheTest& t) { t.ChangeAByteKeepingTimes(false); },
     {},
     1,
     std::string(kChanged) + " hash mismatch"},
    {"AFileReplacedWithTheSameSizeAndTimes",
     {},
     [](CheckCacheTest& t) { t.ChangeAByteKeepingTimes(true); },
     {},
     1,
     std::string(kChanged) + " hash mismatch"},
    // Written within the time granularity of the warm-up run: unchanged
    // since, yet hashed again.
    {"ARacyRecordIsHashedAgain",
     [](CheckCacheTest& t) {
       WriteTestFile(t.game_ / kChanged, ReadTestFile(t.game_ / kChanged));
     },
     {},
     {},
     1,
     ""},
    {"ACorruptCacheIsIgnored",
     {},
     [](CheckCacheTest& t) {
       const std::string content = ReadTestFile(t.cacheFile_);
       WriteTestFile(t.cacheFile_, std::string(content.size(), 'x'));
     },
     {},
     -1,
     "Check cache @ ignored: "},
    {"ATruncatedCacheIsIgnored",
     {},
     [](CheckCacheTest& t) {
       fs::resize_file(t.cacheFile_, fs::file_size(t.cacheFile_) / 2);
     },
     {},
     -1,
     "Check cache @ ignored: "},
    {"AWorldWritableCacheIsIgnored",
     {},
     [](CheckCacheTest& t) { chmod(t.cacheFile_.c_str(), 0666); },
     {},
     -1,
     "Check cache @ ignored: it is writable by other users"},
    // A file where the cache folder would be: no cache, every run hashes.
    {"ACacheFolderThatCannotBeMadeRunsWithout",
     [](CheckCacheTest& t) { WriteTestFile(t.dir_ / "cache", "x"); },
     {},
     {},
     -1,
     "Check cache @ not written: "},
    {"VerifyHashesEverything", {}, {}, {"-verify"}, -1, "Full check: -verify"},
    // What the record cannot see, each run's sample finds once in
    // kSampleRuns runs; in the other runs the change stays hidden.
    {"AHiddenChangeIsFoundInItsSampleRun",
     {},
     [](CheckCacheTest& t) {
       t.HideAChangeFromTheRecord(CheckCacheTest::SampleRunOfTheChangedFile());
     },
     {},
     1,
     std::string("Check cache: ") + kChanged +
         " changed without a change of its size, times or file id"},
    {"AHiddenChangeOutsideTheSampleStaysHidden",
     {},
     [](CheckCacheTest& t) {
       t.HideAChangeFromTheRecord(CheckCacheTest::SampleRunOfTheChangedFile() +
                                  1);
     },
     {},
     0,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckCacheTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                           return std::string(info.param.name);
                         });

// Built without the cache, the updater reads and writes no cache and logs
// nothing of it.
TEST_F(EndToEndTest, WithoutTheCacheNoCacheIsWritten) {
  if (BuiltUpdateSettings().checkCache) GTEST_SKIP() << "built with the cache";
  ScopedEnv cacheHome("XDG_CACHE_HOME", (dir_ / "cache").string());
  const SampleVersions versions = MakeSampleVersions(dir_.path(), false);
  PublishVersions(versions, site_);
  PublishServeProcess serve(site_, reports_, updatePort_);
  InstallGame(versions.v2, game_, serve.hostPort());
  auto updater = StartPlayerUpdater(game_, temp_, false);
  ASSERT_TRUE(updater->WaitForOutput(kUpdateButton)) << updater->Output();
  updater->CloseInput();
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
  const std::vector<std::string> log = UpdatingLog();
  EXPECT_FALSE(AnyLineContains(log, "Check cache"));
  EXPECT_FALSE(AnyLineContains(log, "Full check"));
}

}  // namespace
}  // namespace vellumtide
