// Install mode under faults of its system calls, on any disk and without
// rights: the rows every platform shares. Built into install_mode_test and
// the Windows build's win32_install_mode_test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "install/install_files.h"
#include "install/install_mode.h"
#include "support/install_faults.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Every name in folder.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The same bytes in each run, none of them a program's first.
std::string Content(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>('a' + (seed + i * 7 + i / 251) % 26);
  }
  return s;
}

constexpr std::size_t kBuf = 262144;

TEST_P(InstallCallFaultTest, FailsLeavingTheGameWholeOrRetries) {
  const CallFaultRow& row = GetParam();
  const std::string oldContent = Content(kBuf + 3, 1);
  const std::string newContent = Content(3 * kBuf + 5, 2);
  WriteTestFile(staging_ / "level.pak", newContent);
  if (row.replaces) WriteTestFile(game_ / "level.pak", oldContent);

  bool moved = false;
  {
    InstallFaultScope fault(row.fault);
    moved = MoveFolderTree(staging_.str(), game_.str());
    EXPECT_GT(fault.hits(), 0) << "the fault was never met";
  }

  EXPECT_EQ(moved, row.installs);
  // No temporary file is left beside the game's, whatever happened.
  EXPECT_EQ(Names(game_.path()), row.installs || row.replaces
                                     ? std::vector<std::string>{"level.pak"}
                                     : std::vector<std::string>{});
  if (row.installs) {
    EXPECT_EQ(ReadTestFile(game_ / "level.pak"), newContent);
    EXPECT_FALSE(fs::exists(staging_ / "level.pak"));
  } else {
    if (row.replaces) {
      EXPECT_EQ(ReadTestFile(game_ / "level.pak"), oldContent);
    }
    EXPECT_EQ(ReadTestFile(staging_ / "level.pak"), newContent);
  }
}

// A full or failing disk: the file fails and the game's copy stays.
// Transfers shorter than asked are continued.
const CallFaultRow kSharedRows[] = {
    {"CreateDiskFull",
     {.call = InstallCall::kOpen, .error = kDiskFullError, .pass = 1},
     false},
    {"WriteDiskFull",
     {.call = InstallCall::kWrite,
      .error = kDiskFullError,
      .pass = 1,
      .kernelCopy = false},
     false},
    {"WriteDeviceError",
     {.call = InstallCall::kWrite, .error = kDeviceError, .kernelCopy = false},
     false},
    {"ReadDeviceError",
     {.call = InstallCall::kRead,
      .error = kDeviceError,
      .pass = 1,
      .kernelCopy = false},
     false},
    // The temporary file's delayed write error (the staged file closes
    // first).
    {"CloseDeviceError",
     {.call = InstallCall::kClose, .error = kDeviceError, .pass = 1},
     false},
    {"RenameDiskFull",
     {.call = InstallCall::kRename, .error = kDiskFullError},
     false},
    {"RenameDeviceError",
     {.call = InstallCall::kRename, .error = kDeviceError},
     false},
    {"NewFileDiskFull",
     {.call = InstallCall::kWrite,
      .error = kDiskFullError,
      .kernelCopy = false},
     false,
     false},
    {"WriteShort",
     {.call = InstallCall::kWrite, .most = 1000, .kernelCopy = false},
     true},
    {"ReadShort",
     {.call = InstallCall::kRead, .most = 777, .kernelCopy = false},
     true},
};

INSTANTIATE_TEST_SUITE_P(Shared, InstallCallFaultTest,
                         ::testing::ValuesIn(kSharedRows), CallFaultRowName);

// The installed-version record written under the same faults: the old
// record stays whole, no temporary file is left, and why comes back.
class RecordCallFaultTest : public InstallCallFaultTest {};

TEST_P(RecordCallFaultTest, LeavesTheOldRecordWhole) {
  WriteTestFile(game_ / kInstalledVersionName, "old record");
  std::string why;
  {
    InstallFaultScope fault(GetParam().fault);
    why = ReplaceGameFile(game_.str(), kInstalledVersionName, "new record");
    EXPECT_GT(fault.hits(), 0) << "the fault was never met";
  }
  EXPECT_NE(why, "");
  EXPECT_EQ(Names(game_.path()),
            std::vector<std::string>{kInstalledVersionName});
  EXPECT_EQ(ReadTestFile(game_ / kInstalledVersionName), "old record");
}

const CallFaultRow kRecordRows[] = {
    {"CreateDiskFull",
     {.call = InstallCall::kOpen, .error = kDiskFullError},
     false},
    {"WriteDiskFull",
     {.call = InstallCall::kWrite, .error = kDiskFullError},
     false},
    {"CloseDeviceError",
     {.call = InstallCall::kClose, .error = kDeviceError},
     false},
    {"RenameDeviceError",
     {.call = InstallCall::kRename, .error = kDeviceError},
     false},
};

INSTANTIATE_TEST_SUITE_P(Record, RecordCallFaultTest,
                         ::testing::ValuesIn(kRecordRows), CallFaultRowName);

}  // namespace
}  // namespace vellumtide
