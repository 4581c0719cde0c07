// ShellExecute over the Windows shell: "runas" asks for elevation through
// UAC, "run" starts the file as it is.
// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>

#include "lib/platform_lib.h"

// <shellapi.h> maps ShellExecute to ShellExecuteA/W; ours is the library's
// own routine of that name.
#undef ShellExecute

std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                           const std::string& params) {
  HINSTANCE result = ShellExecuteA(nullptr, verb.c_str(), file.c_str(),
                                   params.c_str(), nullptr, SW_HIDE);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(result));
}
