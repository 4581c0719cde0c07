// Install mode's system calls made to fail on purpose, through the table of
// the platform's install calls (TInstallCalls, src/install/install_calls_*.h,
// put in place with ScopedInstallCalls): a full or failing disk, an
// interrupted call, a transfer shorter than asked. No mounts, no rights
// needed. The scope itself is portable (install_faults.cpp); the faulty
// calls are per platform (install_faults_posix.cpp,
// win32/install_faults.cpp; see install_fault_calls.h).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace vellumtide {

enum class InstallCall {
  kOpen,  // the staged file or the temporary file beside the game's
  kRead,
  kPread,  // POSIX: the first bytes of a new file
  kWrite,
  kCopy,    // POSIX: copy_file_range
  kFchmod,  // POSIX: the replaced file's mode on the temporary file
  kClose,
  kRename,
};

struct InstallFault {
  InstallCall call = InstallCall::kWrite;
  // The error number of the failing calls: errno, on Windows the Win32
  // error; 0: none fails.
  int error = 0;
  int pass = 0;  // calls of that kind that succeed before the first failure
  int fail = 1;  // calls that fail from then on; -1: every one
  // Reads, writes and copies move at most this many bytes a call (0: all
  // that is asked).
  std::size_t most = 0;
  // POSIX. False: copy_file_range is refused (EXDEV), as between two file
  // systems, so that the copy goes through the buffer.
  bool kernelCopy = true;
};

// While it lives, install mode's calls meet fault; the rest pass through to
// the system. One at a time.
class InstallFaultScope {
 public:
  explicit InstallFaultScope(const InstallFault& fault);
  ~InstallFaultScope();
  InstallFaultScope(const InstallFaultScope&) = delete;
  InstallFaultScope& operator=(const InstallFaultScope&) = delete;

  // How many calls the fault failed or shortened so far.
  int hits() const;

  struct State;  // what the calls see of the living scope

 private:
  std::unique_ptr<State> state_;
};

// The platform's error numbers of a full disk (ENOSPC, ERROR_DISK_FULL) and
// of a failing one (EIO, ERROR_IO_DEVICE).
extern const int kDiskFullError;
extern const int kDeviceError;

// One row of the install-under-faults tests (install_call_faults.cpp, built
// into each platform's install mode test, which may add rows of its own).
struct CallFaultRow {
  const char* name;
  InstallFault fault;
  bool installs;         // retried or continued: the new file arrives whole
  bool replaces = true;  // a game file of that name is there before
};

// Staging and game folders and the log, for MoveFolderTree under a fault.
class InstallCallFaultTest : public ::testing::TestWithParam<CallFaultRow> {
 protected:
  InstallCallFaultTest();
  ~InstallCallFaultTest() override;

  TempDir staging_;
  TempDir game_;
  TempDir logs_;
};

std::string CallFaultRowName(
    const ::testing::TestParamInfo<CallFaultRow>& info);
// How GoogleTest names a row in its messages.
void PrintTo(const CallFaultRow& row, std::ostream* out);

}  // namespace vellumtide
