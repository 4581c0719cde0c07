// The Windows platform services: processes, the shell, the program's own
// path, regional settings and the staging folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "engine/staging_dir.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// The stand-in game beside the test program, copied into folder.
fs::path CopyGameStub(const fs::path& folder) {
  const fs::path stub = fs::path(OwnExecutablePath()).parent_path() / ".." /
                        "tests" / VT_GAME_STUB;
  const fs::path copy = folder / VT_GAME_STUB;
  fs::copy_file(stub, copy);
  return copy;
}

// What the stand-in wrote once it has run (it writes one line).
std::string WaitForRecord(const fs::path& record) {
  std::string text;
  WaitUntil(
      [&] {
        text = ReadTestFile(record);
        return !text.empty() && text.back() == '\n';
      },
      std::chrono::seconds(10));
  return text;
}

TEST(Platform, OwnPathAndDelimiter) {
  EXPECT_EQ(PathDelim, '\\');
  const std::string own = OwnExecutablePath();
  EXPECT_EQ(own.substr(1, 2), ":\\") << own;
  EXPECT_NE(own.find("platform_test.exe"), std::string::npos) << own;
}

TEST(Platform, ModuleBaseIsTheLoadAddress) {
  const auto code = reinterpret_cast<std::uintptr_t>(&OwnExecutablePath);
  EXPECT_EQ(ModuleBase(code),
            reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)));
  EXPECT_EQ(ModuleBase(0), 0u);
}

TEST(Platform, RegionalForms) {
  // 2023-11-14 22:13:20 UTC: the year shows whatever the time zone.
  const std::string text = ShortDateTime(1700000000);
  EXPECT_NE(text.find("23"), std::string::npos) << text;
  const std::size_t blank = text.find(' ');
  ASSERT_NE(blank, std::string::npos) << text;
  // Hours and minutes, no seconds.
  const std::string time = text.substr(blank + 1);
  EXPECT_EQ(std::count(time.begin(), time.end(), ':'), 1) << text;
  EXPECT_TRUE(DecimalSeparator() == '.' || DecimalSeparator() == ',');
}

TEST(LaunchProcess, StartsTheCommandLineAsWritten) {
  TempDir dir;
  const fs::path game = CopyGameStub(dir.path());
  ASSERT_TRUE(LaunchProcess(game.string(), "-INSTALL \"C:\\a b\""));
  EXPECT_EQ(WaitForRecord(dir / "started.txt"),
            "started " + game.string() + " -INSTALL \"C:\\a b\"\n");
}

TEST(LaunchProcess, EmptyParametersLeaveTheTrailingBlank) {
  TempDir dir;
  const fs::path game = CopyGameStub(dir.path());
  ASSERT_TRUE(LaunchProcess(game.string(), ""));
  EXPECT_EQ(WaitForRecord(dir / "started.txt"),
            "started " + game.string() + " \n");
}

TEST(LaunchProcess, MissingProgram) {
  TempDir dir;
  EXPECT_FALSE(LaunchProcess((dir / "none.exe").string(), ""));
}

TEST(ShellExecute, RunStartsTheFileOfTheWorkingFolder) {
  // A file of that name lies beside this program too; the working folder's
  // is the one meant.
  TempDir dir;
  CopyGameStub(dir.path());
  WorkingDirScope cwd(dir.path());
  EXPECT_GT(ShellExecute("run", VT_GAME_STUB, "x"), 32u);
  EXPECT_NE(WaitForRecord(dir / "started.txt").find(" x\n"), std::string::npos);
}

TEST(ShellExecute, MissingFileIsCodeTwo) {
  TempDir dir;
  WorkingDirScope cwd(dir.path());
  EXPECT_EQ(ShellExecute("run", "InstallUpdate.exe", "-INSTALL x"), 2u);
}

TEST(StagingDir, TempAsItIs) {
  {
    ScopedEnv temp("TEMP", "C:\\Users\\p\\AppData\\Local\\Temp");
    EXPECT_EQ(StagingDirPath(),
              "C:\\Users\\p\\AppData\\Local\\Temp\\VellumtideUpdate");
  }
  ScopedEnv none("TEMP", std::nullopt);
  EXPECT_EQ(StagingDirPath(), "\\VellumtideUpdate");
}

TEST(StagingDir, CreatesOneLevelAndChecksIt) {
  TempDir dir;
  const std::string staging = (dir / "VellumtideUpdate").string();
  EXPECT_FALSE(StagingDirExists(staging));
  CreateStagingDir(staging);
  EXPECT_TRUE(StagingDirExists(staging));
  CheckStagingDir(staging);
  // One level only: the parent must exist.
  CreateStagingDir((dir / "no" / "VellumtideUpdate").string());
  EXPECT_FALSE(fs::exists(dir / "no"));
  WriteTestFile(dir / "file", "x");
  EXPECT_THROW(CheckStagingDir((dir / "file").string()), Exception);
  EXPECT_THROW(CheckStagingDir((dir / "missing").string()), Exception);
}

}  // namespace
}  // namespace vellumtide
