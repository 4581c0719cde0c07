// Install mode's walk over Win32 folders: "\" paths, deletion markers, the
// new installer, and files the running game holds open.
#include "install/install_mode.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/library.h"
#include "lib/log.h"
#include "support/log_text.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

class InstallModeTest : public ::testing::Test {
 protected:
  InstallModeTest() {
    ServiceLibStart();
    UseLogFile((logs_ / "GameUpdate.log").string());
  }
  ~InstallModeTest() override { ServiceLibShutdown(); }

  bool Logged(const std::string& text) const {
    for (const std::string& line : LogTexts(logs_ / "GameUpdate.log")) {
      if (line == text) return true;
    }
    return false;
  }

  TempDir staging_;
  TempDir game_;
  TempDir logs_;
};

TEST_F(InstallModeTest, MovesTheTreeWithBackslashPaths) {
  WriteTestFile(staging_ / "top.pak", "top");
  WriteTestFile(staging_ / "a" / "b" / "deep.pak", "deep");
  WriteTestFile(staging_ / "empty.pak", "");
  WriteTestFile(game_ / "top.pak", "old top");

  EXPECT_TRUE(MoveFolderTree(staging_.str(), game_.str()));

  EXPECT_EQ(ReadTestFile(game_ / "top.pak"), "top");
  EXPECT_EQ(ReadTestFile(game_ / "a" / "b" / "deep.pak"), "deep");
  EXPECT_TRUE(fs::exists(game_ / "empty.pak"));
  EXPECT_EQ(fs::file_size(game_ / "empty.pak"), 0u);
  // The staged copies are consumed; the folders stay.
  EXPECT_FALSE(fs::exists(staging_ / "top.pak"));
  EXPECT_FALSE(fs::exists(staging_ / "a" / "b" / "deep.pak"));
  EXPECT_TRUE(fs::is_directory(staging_ / "a" / "b"));
  EXPECT_TRUE(Logged("Moving: " + staging_.str() + "\\a\\b\\deep.pak -> " +
                     game_.str() + "\\a\\b\\deep.pak"));
}

TEST_F(InstallModeTest, MarkersDeleteAndStay) {
  WriteTestFile(staging_ / "data" / "old.pak_del", "");
  WriteTestFile(game_ / "data" / "old.pak", "old");
  WriteTestFile(game_ / "data" / "kept.pak", "kept");

  EXPECT_TRUE(MoveFolderTree(staging_.str(), game_.str()));

  EXPECT_FALSE(fs::exists(game_ / "data" / "old.pak"));
  EXPECT_TRUE(fs::exists(game_ / "data" / "kept.pak"));
  EXPECT_TRUE(fs::exists(staging_ / "data" / "old.pak_del"));
  EXPECT_FALSE(fs::exists(game_ / "data" / "old.pak_del"));
  EXPECT_TRUE(Logged("Deleting: old.pak"));
}

TEST_F(InstallModeTest, NewInstallerWaitsBesideTheRunningOne) {
  WriteTestFile(staging_ / "INSTALLUPDATE.EXE", "new installer");
  WriteTestFile(game_ / "INSTALLUPDATE.EXE", "running installer");

  EXPECT_TRUE(MoveFolderTree(staging_.str(), game_.str()));

  EXPECT_EQ(ReadTestFile(game_ / "INSTALLUPDATE.EXE"), "running installer");
  EXPECT_EQ(ReadTestFile(game_ / "INSTALLUPDATE.EXE.NEW"), "new installer");
}

TEST_F(InstallModeTest, FileTheGameHoldsOpenStaysStaged) {
  WriteTestFile(staging_ / "locked.pak", "new");
  WriteTestFile(game_ / "locked.pak", "in use");
  HANDLE held =
      CreateFileA((game_ / "locked.pak").string().c_str(), GENERIC_READ, 0,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  EXPECT_FALSE(MoveFolderTree(staging_.str(), game_.str()));
  CloseHandle(held);

  EXPECT_EQ(ReadTestFile(game_ / "locked.pak"), "in use");
  EXPECT_EQ(ReadTestFile(staging_ / "locked.pak"), "new");
  // No temporary file is left beside the game's.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(game_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A process of cmd.exe, suspended (still running) or run to its end.
class Cmd {
 public:
  explicit Cmd(bool suspended) {
    char line[] = "cmd.exe /c exit 0";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    ok_ = CreateProcessA(nullptr, line, nullptr, nullptr, FALSE,
                         suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr,
                         &start, &info_) != 0;
    if (ok_ && !suspended) WaitForSingleObject(info_.hProcess, INFINITE);
  }
  ~Cmd() {
    if (!ok_) return;
    TerminateProcess(info_.hProcess, 0);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  bool ok() const { return ok_; }
  std::string id() const { return std::to_string(info_.dwProcessId); }

 private:
  PROCESS_INFORMATION info_{};
  bool ok_ = false;
};

// A temporary file that a killed installer left in a game folder is removed
// by the next installer that writes into that folder; one whose installer
// still runs, and names of any other shape, stay.
TEST_F(InstallModeTest, TemporaryFilesOfADeadInstallerAreRemoved) {
  // The running one first, so that it cannot take the ended one's id.
  const Cmd running(true);
  ASSERT_TRUE(running.ok());
  // Its handle closed, so that its id names no process at all.
  std::string dead;
  {
    const Cmd ended(false);
    ASSERT_TRUE(ended.ok());
    dead = ended.id();
  }
  const std::string stale = ".vt-install-" + dead + "-0.tmp";
  const std::string live = ".vt-install-" + running.id() + "-3.tmp";
  const std::vector<std::string> others = {".vt-install-" + dead + "-0.tmp.bak",
                                           ".vt-install-x-1.tmp",
                                           ".vt-install-" + dead + ".tmp"};
  WriteTestFile(game_ / "data" / stale, "cut off");
  WriteTestFile(game_ / "data" / live, "being written");
  for (const std::string& name : others) {
    WriteTestFile(game_ / "data" / name, "not ours");
  }
  WriteTestFile(staging_ / "data" / "new.pak", "new");

  EXPECT_TRUE(MoveFolderTree(staging_.str(), game_.str()));

  EXPECT_EQ(ReadTestFile(game_ / "data" / "new.pak"), "new");
  EXPECT_FALSE(fs::exists(game_ / "data" / stale));
  EXPECT_TRUE(fs::exists(game_ / "data" / live));
  for (const std::string& name : others) {
    EXPECT_TRUE(fs::exists(game_ / "data" / name)) << name;
  }
}

TEST_F(InstallModeTest, MissingSourceMovesNothing) {
  WriteTestFile(game_ / "game.pak", "game");
  EXPECT_TRUE(MoveFolderTree((staging_ / "none").string(), game_.str()));
  EXPECT_EQ(ReadTestFile(game_ / "game.pak"), "game");
}

}  // namespace
}  // namespace vellumtide
