// Win32 error numbers as this program reports them, and an owned kernel
// handle. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

namespace vellumtide {

// The system's text for a Win32 error number, without the trailing line
// break ("error <n>" when the system has none).
std::string SystemErrorText(DWORD code);
// The errno value that stands for a Win32 error in EInOutError::errorCode,
// so that callers test the same numbers on every platform (EIO when none
// fits).
int ErrnoFromWin32(DWORD code);
// Raises EInOutError for GetLastError(): its errno and the system's text.
[[noreturn]] void RaiseLastIoError();

// A kernel handle (file, process, thread, search) closed once on
// destruction. INVALID_HANDLE_VALUE and null both mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }
  HANDLE Release();
  // Closes now; false when CloseHandle failed (GetLastError tells why). The
  // handle is gone either way.
  bool Close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace vellumtide
