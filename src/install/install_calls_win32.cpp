#include "install/install_calls_win32.h"

// After windows.h.
#include <winternl.h>

#include <string>

namespace vellumtide {

namespace {

// The name is looked up in that very folder whatever became of its path, as
// openat does on POSIX.
HANDLE OpenInFolder(HANDLE folder, LPCSTR name, ACCESS_MASK access, DWORD share,
                    ULONG options) {
  const std::string text(name);
  const int size = static_cast<int>(text.size());
  const int length =
      size == 0 ? 0
                : MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  // One component of the folder only; a UNICODE_STRING holds at most 32767
  // characters.
  if (length == 0 || length > 32767 || text == "." || text == ".." ||
      text.find_first_of("\\/") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  UNICODE_STRING objectName;
  objectName.Buffer = wide.data();
  objectName.Length = objectName.MaximumLength =
      static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE,
                             folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const NTSTATUS status = NtCreateFile(
      &file, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share,
      FILE_OPEN,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (status < 0) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

const TInstallCalls kSystemCalls = {CreateFileA, ReadFile,    WriteFile,
                                    CloseHandle, MoveFileExA, OpenInFolder};

}  // namespace

const TInstallCalls& SystemInstallCalls() { return kSystemCalls; }

}  // namespace vellumtide
