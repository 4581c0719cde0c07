// The faulty table over the Win32 calls: a failing call sets the last
// error.
#include <windows.h>

#include "install/install_calls_win32.h"
#include "support/install_fault_calls.h"

namespace vellumtide {

// Given as Win32 codes because Fails passes a fault's number to SetLastError as it is.
const int kDiskFullError = ERROR_DISK_FULL;
const int kDeviceError = ERROR_IO_DEVICE;

namespace {

// True, with the last error set, when this call fails.
bool Fails(InstallCall call) {
  const int error = FaultError(call);
  if (error != 0) SetLastError(static_cast<DWORD>(error));
  return error != 0;
}

// The answer becomes the size handed to the system call, so one below size makes a short read or
// write that still succeeds, with the smaller count in done.
DWORD Allows(InstallCall call, DWORD size) {
  return static_cast<DWORD>(FaultAllows(call, size));
}

const TInstallCalls& System() { return SystemInstallCalls(); }

// The entries are matched by position and must keep the order of TInstallCalls's fields. Except
// for closing, a failing entry never reaches the system: it returns what the Win32 call returns on
// failure, INVALID_HANDLE_VALUE or FALSE, and leaves outputs such as done untouched.
const TInstallCalls kFaultyCalls = {
    [](LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
       DWORD disposition, DWORD flags, HANDLE templateFile) {
      return Fails(InstallCall::kOpen)
                 ? INVALID_HANDLE_VALUE
                 : System().createFile(name, access, share, security,
                                       disposition, flags, templateFile);
    },
    [](HANDLE file, LPVOID data, DWORD size, LPDWORD done,
       LPOVERLAPPED overlapped) {
      return Fails(InstallCall::kRead)
                 ? FALSE
                 : System().readFile(file, data,
                                     Allows(InstallCall::kRead, size), done,
                                     overlapped);
    },
    [](HANDLE file, LPCVOID data, DWORD size, LPDWORD done,
       LPOVERLAPPED overlapped) {
      return Fails(InstallCall::kWrite)
                 ? FALSE
                 : System().writeFile(file, data,
                                      Allows(InstallCall::kWrite, size), done,
                                      overlapped);
    },
    [](HANDLE handle) {
      // The handle is gone whatever the answer.
      const BOOL closed = System().closeHandle(handle);
      // Asked after the real close, so that the close cannot overwrite the last error that Fails
      // sets.
      return Fails(InstallCall::kClose) ? FALSE : closed;
    },
    [](LPCSTR from, LPCSTR to, DWORD flags) {
      return Fails(InstallCall::kRename) ? FALSE
                                         : System().moveFileEx(from, to, flags);
    },
    [](HANDLE folder, LPCSTR name, ACCESS_MASK access, DWORD share,
       ULONG options) {
      // Shares kOpen with createFile, so a fault set for opening applies to both ways of opening.
      return Fails(InstallCall::kOpen)
                 ? INVALID_HANDLE_VALUE
                 : System().openInFolder(folder, name, access, share, options);
    },
};

}  // namespace

const TInstallCalls& FaultyInstallCalls() { return kFaultyCalls; }

}  // namespace vellumtide
