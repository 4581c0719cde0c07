// Install mode's calls on Win32 (see install_calls.h). Each entry has the
// Win32 call's own contract: GetLastError tells why it failed.
#pragma once

#include <windows.h>

#include "install/install_calls.h"

namespace vellumtide {

struct TInstallCalls {
  HANDLE(WINAPI* createFile)
  (LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
   DWORD disposition, DWORD flags, HANDLE templateFile);
  BOOL(WINAPI* readFile)
  (HANDLE file, LPVOID data, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
  BOOL(WINAPI* writeFile)
  (HANDLE file, LPCVOID data, DWORD size, LPDWORD done,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  BOOL(WINAPI* moveFileEx)(LPCSTR from, LPCSTR to, DWORD flags);
  // Opens name, one component, in the open folder without following a link
  // it names (NtCreateFile relative to folder); options adds
  // FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE. INVALID_HANDLE_VALUE on
  // failure.
  HANDLE(*openInFolder)
  (HANDLE folder, LPCSTR name, ACCESS_MASK access, DWORD share, ULONG options);
};

}  // namespace vellumtide
