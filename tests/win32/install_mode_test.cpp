// Install mode's walk over Win32 folders: "\" paths, deletion markers, the
// new installer, and files the running game holds open.
#include "install/install_mode.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "install/install_files.h"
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

// A staged folder is held from its check on: moved away and replaced by
// another at its path (as by a junction to elsewhere), it is still the one
// listed, read, copied from and removed from, for itself and for its
// subfolders; what now lies at the path is never touched.
TEST_F(InstallModeTest, WhatIsCopiedComesFromTheFolderThatWasChecked) {
  const fs::path stage = staging_ / "stage";
  WriteTestFile(stage / "top.pak", "checked top");
  WriteTestFile(stage / "data" / "a.pak", "checked a");
  WriteTestFile(stage / "data" / "b.pak", "checked b");
  TStagedFolder root(stage.string());
  ASSERT_TRUE(root.IsOpen());
  TStagedFolder data(root, "data");
  ASSERT_TRUE(data.IsOpen());

  const fs::path moved = staging_ / "moved";
  ASSERT_TRUE(MoveFileA(stage.string().c_str(), moved.string().c_str()))
      << GetLastError();
  for (const char* name :
       {"top.pak", "data\\a.pak", "data\\b.pak", "data\\c.pak"}) {
    WriteTestFile(stage / name, "swapped in");
  }

  std::vector<std::string> names;
  for (TStagedEntry entry; data.Next(entry);) {
    if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pak", "b.pak"}));
  char buffer[8];
  ASSERT_TRUE(root.CopyFileTo("top.pak", game_.str(), "top.pak", buffer,
                              sizeof buffer));
  ASSERT_TRUE(
      data.CopyFileTo("a.pak", game_.str(), "a.pak", buffer, sizeof buffer));
  EXPECT_EQ(ReadTestFile(game_ / "top.pak"), "checked top");
  EXPECT_EQ(ReadTestFile(game_ / "a.pak"), "checked a");
  std::string content;
  EXPECT_EQ(data.ReadSmallFile("b.pak", 100, content), TStagedRead::kRead);
  EXPECT_EQ(content, "checked b");
  EXPECT_EQ(data.ReadSmallFile("c.pak", 100, content), TStagedRead::kMissing);
  // Windows removes the file of the checked folder. Wine 8 removes nothing
  // once the folder has moved since it was opened, so only the other half
  // shows here: what now lies at the path stays.
  EXPECT_TRUE(data.RemoveFile("b.pak"));
  EXPECT_TRUE(root.IsSameFolder(moved.string()));
  EXPECT_FALSE(root.IsSameFolder(stage.string()));
  for (const char* name :
       {"top.pak", "data\\a.pak", "data\\b.pak", "data\\c.pak"}) {
    EXPECT_EQ(ReadTestFile(stage / name), "swapped in") << name;
  }
}

// Names that are not one component of the folder open nothing.
TEST_F(InstallModeTest, OnlyNamesOfTheFolderItselfAreOpened) {
  WriteTestFile(staging_ / "stage" / "data" / "a.pak", "a");
  WriteTestFile(staging_ / "outside.pak", "outside");
  TStagedFolder data(TStagedFolder(staging_.str()), "stage");
  ASSERT_TRUE(data.IsOpen());
  std::string content;
  for (const char* name :
       {"", "data\\a.pak", "data/a.pak", "..\\outside.pak", "..", "."}) {
    EXPECT_EQ(data.ReadSmallFile(name, 100, content), TStagedRead::kRefused)
        << name;
  }
}

TEST_F(InstallModeTest, MissingSourceMovesNothing) {
  WriteTestFile(game_ / "game.pak", "game");
  EXPECT_TRUE(MoveFolderTree((staging_ / "none").string(), game_.str()));
  EXPECT_EQ(ReadTestFile(game_ / "game.pak"), "game");
}

}  // namespace
}  // namespace vellumtide
