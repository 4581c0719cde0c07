/*
 * Starts real programs through LaunchProcess and judges each launch by the files they leave in a
 * temporary folder, since the call itself returns only whether the start worked. Each
 * LaunchProcess test first makes a TempDir the working folder, so relative program names and the
 * scripts' relative output files both resolve there. The scripts write under a temporary name and
 * rename it when finished, which lets the tests poll for the final name. The Platform tests check
 * helpers for path, thread id, arguments, locale and time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/platform_lib.h"
#include "support/child_signals.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// A script that writes its arguments, one a line, to the file "args" in
// its working folder, and then "done" so readers know it finished.
void WriteArgsScript(const fs::path& path) {
  // With no arguments the loop prints nothing, but the redirection still creates args.tmp, so an
  // empty "args" appears and the wait ends.
  WriteTestFile(path,
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.tmp\n"
                "mv args.tmp args\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::string WaitForFile(const fs::path& file) {
  // Gives up after 10000 sleeps of 1 ms. Existence proves completeness only because the scripts
  // rename a finished file into place.
  for (int i = 0; i < 10000 && !fs::exists(file); ++i) SleepMs(1);
  return ReadTestFile(file);
}

TEST(LaunchProcess, MissingProgramReturnsFalse) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  EXPECT_FALSE(LaunchProcess("vt-no-such-program-here", "-INSTALL x"));
  EXPECT_FALSE(LaunchProcess((dir / "missing.exe").string(), ""));
  EXPECT_FALSE(LaunchProcess("", ""));
  // The folder and the plain file both exist, so finding the name must not be enough for success.
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(LaunchProcess("folder", ""));
  WriteTestFile(dir / "plain", "not executable");
  EXPECT_FALSE(LaunchProcess("./plain", ""));
}

TEST(LaunchProcess, ParametersReachTheProgramSplitAtBlanks) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  WriteArgsScript(dir / "record");
  ASSERT_TRUE(LaunchProcess("./record", "-INSTALL /tmp/stage dir"));
  EXPECT_EQ(WaitForFile(dir / "args"), "-INSTALL\n/tmp/stage\ndir\n");
}

TEST(LaunchProcess, EmptyParametersGiveNoArguments) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  WriteArgsScript(dir / "record");
  ASSERT_TRUE(LaunchProcess((dir / "record").string(), ""));
  EXPECT_EQ(WaitForFile(dir / "args"), "");
}

TEST(LaunchProcess, FindsProgramInWorkingFolderThenPath) {
  TempDir dir;
  TempDir bin;
  WorkingDirScope cwd(dir.path());
  WriteArgsScript(dir / "in-cwd");
  ASSERT_TRUE(LaunchProcess("in-cwd", "a"));
  EXPECT_EQ(WaitForFile(dir / "args"), "a\n");
  // Otherwise the next wait would find the first launch's file and return at once.
  fs::remove(dir / "args");

  WriteArgsScript(bin / "on-path");
  const char* oldPath = std::getenv("PATH");
  // The missing first entry makes the search go on past a miss. The old PATH stays at the end
  // because the script needs mv.
  ScopedEnv path("PATH", "/nonexistent:" + bin.str() + ":" +
                             (oldPath != nullptr ? oldPath : "/usr/bin:/bin"));
  ASSERT_TRUE(LaunchProcess("on-path", "b  c"));
  EXPECT_EQ(WaitForFile(dir / "args"), "b\nc\n");
}

TEST(LaunchProcess, ProgramStartsWithDefaultSignalsAndNoExtraFiles) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  // $$ is the shell's own process id, so ls lists the descriptors of the launched script and not
  // its own.
  WriteTestFile(dir / "report", std::string("#!/bin/sh\n") +
                                    vellumtide::kReportSignalsCommand +
                                    " > status.tmp\n"
                                    "ls /proc/$$/fd >> status.tmp\n"
                                    "mv status.tmp status\n");
  fs::permissions(dir / "report", fs::perms::owner_all);
  // A launched game must not inherit what libraries leave in this process,
  // nor a file it has open.
  int open_fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(open_fd, 3);
  // Kept for later instead of asserted inside the block: a failed ASSERT returns at once and would
  // skip closing open_fd.
  bool launched;
  {
    vellumtide::SignalLeftovers leftovers;
    launched = LaunchProcess("./report", "");
  }
  close(open_fd);
  ASSERT_TRUE(launched);
  std::string status = WaitForFile(dir / "status");
  EXPECT_TRUE(vellumtide::HasDefaultSignals(status));
  // The line breaks on both sides make the match exact: descriptor 3 is not found in 13 or 30.
  EXPECT_EQ(status.find("\n" + std::to_string(open_fd) + "\n"),
            std::string::npos)
      << status;
}

// Run only when a test launches this program to see which copy started.
TEST(LaunchedCopy, DISABLED_LeaveMarker) {
  WriteTestFile("marker", "own folder");
}

TEST(LaunchProcess, RunningProgramsFolderComesBeforeWorkingFolder) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  std::string own = fs::path(OwnExecutablePath()).filename().string();
  WriteArgsScript(dir / own);  // would write "args"
  // The first flag lets the DISABLED_ test run. The filter keeps the launched copy from running
  // this test too and launching itself again.
  ASSERT_TRUE(
      LaunchProcess(own,
                    "--gtest_also_run_disabled_tests "
                    "--gtest_filter=LaunchedCopy.DISABLED_LeaveMarker"));
  // Waits for content, not existence, as nothing renames the marker into place once it is
  // complete.
  for (int i = 0; i < 20000 && ReadTestFile(dir / "marker").empty(); ++i) {
    SleepMs(1);
  }
  EXPECT_EQ(ReadTestFile(dir / "marker"), "own folder");
  EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST(LaunchProcess, ProgramPathWithBlanksIsNotQuoted) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  fs::create_directory(dir / "my game");
  WriteArgsScript(dir / "my game" / "record");
  // Only "./my" is taken as the program.
  EXPECT_FALSE(LaunchProcess("./my game/record", ""));
  WriteArgsScript(dir / "my");
  ASSERT_TRUE(LaunchProcess("./my game/record", "x"));
  EXPECT_EQ(WaitForFile(dir / "args"), "game/record\nx\n");
}

TEST(Platform, OwnExecutablePathIsThisProgram) {
  std::string path = OwnExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST(Platform, ThreadIdsAreKernelIds) {
  // On Linux the main thread's id equals the process id, so this test has to run on the main
  // thread.
  EXPECT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(getpid()));
  std::uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CurrentThreadId());
}

TEST(Platform, ProgramArgsAreThoseAfterTheName) {
  char name[] = "updater";
  char a1[] = "-INSTALL";
  char a2[] = "";
  char* argv[] = {name, a1, a2, nullptr};
  // The count includes the program's name: 3 gives two arguments, the empty one kept, and 1 gives
  // none.
  SetProgramArgs(3, argv);
  EXPECT_EQ(ProgramArgs(), (std::vector<std::string>{"-INSTALL", ""}));
  SetProgramArgs(1, argv);
  EXPECT_TRUE(ProgramArgs().empty());
}

TEST(Platform, DecimalSeparatorOfTheEnvironmentLocale) {
  ScopedEnv lcAll("LC_ALL", "C");
  EXPECT_EQ(DecimalSeparator(), '.');
  ScopedEnv bogus("LC_ALL", "xx_NOT_A_LOCALE");
  EXPECT_EQ(DecimalSeparator(), '.');
}

TEST(Platform, UtcMsOfDayIsWithinADay) {
  std::int64_t ms = UtcMsOfDay();
  EXPECT_GE(ms, 0);
  // A day has 24 * 60 * 60 * 1000 = 86400000 ms; the bound is exclusive because midnight is 0
  // again.
  EXPECT_LT(ms, 86400000);
}

}  // namespace
}  // namespace vellumtide
