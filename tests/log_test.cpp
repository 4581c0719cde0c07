/*
 * Exercises the log file: the date line at its head, the time-prefixed lines after it, the modes
 * and group flags that filter lines, and the handling of failed writes. The fixture starts the
 * library, collects message boxes through a hook and owns a temporary folder. Logging is off until
 * UseLogFile succeeds, so a test that expects lines calls it first, then logs and reads the file
 * back from disk.
 */
#include "lib/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Whether text has the shape of pattern, where '9' stands for any digit and
// every other character for itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, so the loop can index pattern with text's positions.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

const std::string kPrefix = "99:99:99.999  ";

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ServiceLibStart();
    // The hook captures this, so TearDown has to remove it before the fixture and its boxes go
    // away.
    SetMessageBoxHook(
        [this](const std::string& text, const std::string& caption, unsigned) {
          boxes.push_back(caption + ": " + text);
          return kIdOk;
        });
  }
  void TearDown() override {
    SetMessageBoxHook(nullptr);
    ServiceLibShutdown();
  }

  // The file's lines after line 1, without their time prefixes (each
  // checked); the text after the last CR LF must be empty.
  std::vector<std::string> Lines() {
    StringArr lines = Split("\r\n", ReadTestFile(log));
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE does not stop the function, and back() on an empty list would be undefined.
    if (lines.empty()) return {};
    EXPECT_EQ(lines.back(), "");
    std::vector<std::string> texts;
    // Writing i + 1 on the left avoids size() - 1, which would wrap round for an empty list.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_TRUE(Shaped(line.substr(0, 14), kPrefix)) << line;
      // The prefix is 14 characters; substr(14) would throw on a shorter line, so that one is kept
      // whole after the failed check.
      texts.push_back(line.size() >= 14 ? line.substr(14) : line);
    }
    return texts;
  }

  TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  fs::path log = dir / "GameUpdate.log";
  std::vector<std::string> boxes;
};

using Texts = std::vector<std::string>;

TEST(LogTimePrefix, FormatsUtcTimeOfDay) {
  EXPECT_EQ(LogTimePrefix(0), "00:00:00.000  ");
  EXPECT_EQ(LogTimePrefix(86399999), "23:59:59.999  ");
  // The sum is 47109042 ms: 47109 seconds, which is 13:05:09, and 42 ms padded to three digits.
  EXPECT_EQ(LogTimePrefix(((13 * 60 + 5) * 60 + 9) * 1000 + 42),
            "13:05:09.042  ");
  // A full day of 86400000 ms starts again at midnight; the day itself is not shown.
  EXPECT_EQ(LogTimePrefix(86400000), "00:00:00.000  ");
}

TEST(ShortDateTime, LocaleShortFormsInLocalTime) {
  ScopedEnv lcAll("LC_ALL", "C");
  ScopedEnv tz("TZ", "UTC");
  // Makes the C library read the changed TZ before local times are formed.
  tzset();
  // 2024-01-02 03:04:05 UTC.
  EXPECT_EQ(ShortDateTime(1704164645), "01/02/24 03:04:05");
  ScopedEnv tz2("TZ", "EST5");
  tzset();
  // EST5 lies five hours behind UTC, so 03:04:05 on 2 January becomes 22:04:05 on the 1st.
  EXPECT_EQ(ShortDateTime(1704164645), "01/01/24 22:04:05");
}

TEST_F(LogTest, UseLogFileReplacesContentWithProgramDate) {
  WriteTestFile(log, "old line\r\nanother\r\n");
  UseLogFile(log.string());
  struct stat st;
  ASSERT_EQ(stat(OwnExecutablePath().c_str(), &st), 0);
  // The head line is the modification time of the running executable, not the current time, and
  // the old content is gone.
  EXPECT_EQ(ReadTestFile(log), ShortDateTime(st.st_mtim.tv_sec) + "\r\n");
  EXPECT_EQ(CurrentLogFileName(), log.string());
}

TEST_F(LogTest, ProgramDateLineUsesTheShortForms) {
  ScopedEnv lcAll("LC_ALL", "C");
  UseLogFile(log.string());
  EXPECT_TRUE(Shaped(ReadTestFile(log), "99/99/99 99:99:99\r\n"))
      << ReadTestFile(log);
}

TEST_F(LogTest, UseLogFileFailureTurnsLoggingOff) {
  UseLogFile(log.string());
  // The parent folder does not exist and is not created, so the open fails. The earlier log is
  // given up too: the name becomes empty and even forced lines are dropped silently.
  UseLogFile((dir / "missing/GameUpdate.log").string());
  EXPECT_EQ(CurrentLogFileName(), "");
  LogMessage("lost");
  ForceLogMessage("lost too");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(boxes.empty());
  // A later successful start turns it on again.
  UseLogFile(log.string());
  LogMessage("back");
  EXPECT_EQ(Lines(), Texts{"back"});
}

TEST_F(LogTest, NothingBeforeUseLogFile) {
  // The temporary folder becomes the working folder, so a file created under a relative name would
  // be noticed.
  WorkingDirScope cwd(dir.path());
  LogMessage("a");
  ForceLogMessage("b");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(LogTest, LinesAreAppendedWithPrefixAndCrLf) {
  UseLogFile(log.string());
  // Taken before any message, so its length can cut the date line off below.
  std::string date = ReadTestFile(log);
  LogMessage("first");
  ForceLogMessage("second");
  LogMessage("two\r\nparts");  // the prefix stands only before "two"
  LogMessage("");
  const std::string& p = kPrefix;
  EXPECT_TRUE(Shaped(
      ReadTestFile(log).substr(date.size()),
      p + "first\r\n" + p + "second\r\n" + p + "two\r\nparts\r\n" + p + "\r\n"))
      << ReadTestFile(log);
}

TEST_F(LogTest, RelativeNameResolvesAgainstWorkingFolder) {
  WorkingDirScope cwd(dir.path());
  UseLogFile("updating.log");
  LogMessage("here");
  fs::path file = dir / "updating.log";
  EXPECT_NE(ReadTestFile(file).find("here\r\n"), std::string::npos);
}

// Mode 1 writes forced lines only, and mode 0 nothing, not even its own LogMode line. Mode 3
// writes ordinary lines, but a grouped one needs its flag: group 1 is dropped under "" and written
// under "1", with "[1] " before the text.
TEST_F(LogTest, ModesDecideWhichLinesAreWritten) {
  UseLogFile(log.string());
  SetLogMode(1, "");
  LogMessage("ordinary in 1");
  ForceLogMessage("forced in 1");
  SetLogMode(0, "*");
  LogMessage("ordinary in 0");
  ForceLogMessage("forced in 0");
  SetLogMode(3, "");
  LogMessage("ordinary in 3");
  LogMessage("group 1 in 3", 1);
  SetLogMode(255, "1");
  LogMessage("group 1 in 255", 1);
  EXPECT_EQ(Lines(),
            (Texts{"LogMode: 1 ", "forced in 1", "LogMode: 3 ", "ordinary in 3",
                   "LogMode: 255 1", "[1] group 1 in 255"}));
}

// A digit names groups 1 to 9 and a capital letter goes on from A for 10, so "5A" lets through 5
// and 10, and F is 15. "*" also turns on groups 16 to 30. A later "F" switches group 1 off but
// leaves 16 on.
TEST_F(LogTest, GroupFlags) {
  UseLogFile(log.string());
  SetLogMode(2, "5A");
  for (int g = 1; g <= 30; ++g) LogMessage("g", static_cast<std::uint8_t>(g));
  SetLogMode(2, "1");
  LogMessage("g5", 5);
  LogMessage("g10", 10);
  LogMessage("g1", 1);
  SetLogMode(2, "a");  // case matters: not group 10
  LogMessage("g10 lower", 10);
  SetLogMode(2, "x*");
  LogMessage("g16", 16);
  LogMessage("g30", 30);
  LogMessage("g31", 31);  // beyond the 30 groups: never written
  SetLogMode(2, "F");
  LogMessage("g1 off", 1);
  LogMessage("g15", 15);
  LogMessage("g16 stays", 16);
  EXPECT_EQ(Lines(),
            (Texts{"LogMode: 2 5A", "[5] g", "[10] g", "LogMode: 2 1", "[1] g1",
                   "LogMode: 2 a", "LogMode: 2 x*", "[16] g16", "[30] g30",
                   "LogMode: 2 F", "[15] g15", "[16] g16 stays"}));
}

TEST_F(LogTest, DeletedFileShowsBoxForOrdinaryLineAndRaisesForForced) {
  UseLogFile(log.string());
  fs::remove(log);
  LogMessage("lost");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error: No such file or directory");
  try {
    ForceLogMessage("raised");
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  // Appending does not create the file anew, so a deleted log stays missing until someone puts it
  // back.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(CurrentLogFileName(), log.string());  // the log stays on
  // The lock was released on the way out: another thread can still log.
  std::thread([] { LogMessage("from another thread"); }).join();
  // One box from the first line and one from the thread; the forced line threw and showed none.
  EXPECT_EQ(boxes.size(), 2u);
  // Once the file is back, lines go there again.
  WriteTestFile(log, "");
  LogMessage("again");
  // The file was put back empty, without a date line, so the text follows the first 14 characters.
  EXPECT_EQ(ReadTestFile(log).substr(14), "again\r\n");
}

TEST_F(LogTest, FullDiskShowsBox) {
  // Opening /dev/full works but writes to it fail. UseLogFile fails on its date line and leaves
  // logging off.
  fs::create_symlink("/dev/full", log);
  UseLogFile(log.string());
  EXPECT_EQ(CurrentLogFileName(), "");
  // Logging into an existing file that later fills up.
  UseLogFile((dir / "ok.log").string());
  // The swap comes after a successful start, so logging is still on when the write fails.
  fs::remove(dir / "ok.log");
  fs::create_symlink("/dev/full", dir / "ok.log");
  LogMessage("x");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error: No space left on device");
  EXPECT_THROW(ForceLogMessage("y"), EInOutError);
}

TEST_F(LogTest, ShutdownClearsTheFileName) {
  UseLogFile(log.string());
  ServiceLibShutdown();
  LogMessage("after");
  ServiceLibStart();
  // The restart does not bring back the old name, and "after" was not written.
  EXPECT_EQ(CurrentLogFileName(), "");
  EXPECT_EQ(Lines(), Texts{});
}

TEST_F(LogTest, LinesFromThreadsNeverInterleave) {
  UseLogFile(log.string());
  std::vector<std::thread> threads;
  // Each line is one thread digit and 2000 characters; a mixed line would no longer end in exactly
  // this body.
  const std::string body(2000, 'x');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &body] {
      for (int i = 0; i < 50; ++i) LogMessage(std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  Texts lines = Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(1), body);
  }
}

}  // namespace
}  // namespace vellumtide
