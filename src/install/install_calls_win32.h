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
};

}  // namespace vellumtide
