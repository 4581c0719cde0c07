// ShellExecute over the Windows shell: "runas" asks for elevation through
// UAC, "run" starts the file as it is.
// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>

#include "lib/platform_lib.h"

namespace vellumtide {

// <shellapi.h> maps ShellExecute to ShellExecuteA/W; ours is the library's
// own routine of that name.
#undef ShellExecute

std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                           const std::string& params) {
  // A relative name belongs to the working folder (the game folder); the
  // shell alone would look in the running program's folder first.
  std::string path = file;
  if (!file.empty()) {
    char full[MAX_PATH];
    const DWORD length =
        GetFullPathNameA(file.c_str(), MAX_PATH, full, nullptr);
    if (length > 0 && length < MAX_PATH) path.assign(full, length);
  }
  HINSTANCE result = ::ShellExecuteA(nullptr, verb.c_str(), path.c_str(),
                                     params.c_str(), nullptr, SW_HIDE);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
}

}  // namespace vellumtide
