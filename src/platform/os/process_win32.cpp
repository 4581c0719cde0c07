#include <windows.h>

#include <vector>

#include "lib/platform_lib.h"
#include "lib/win32_error.h"

namespace vellumtide {

extern const char PathDelim = '\\';

bool LaunchProcess(const std::string& program, const std::string& params) {
  // CreateProcessA may write into the command line, so it gets a copy.
  std::string commandLine = program + " " + params;
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &created)) {
    return false;
  }
  UniqueHandle process(created.hProcess);
  UniqueHandle thread(created.hThread);
  return true;
}

// The elevated installer runs as the player, only with more rights: there
// is no other user to return to.
bool LaunchGame(const std::string& program, const std::vector<std::string>&) {
  return LaunchProcess(program, "");
}

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

std::uintptr_t CurrentThreadHandle() {
  return reinterpret_cast<std::uintptr_t>(GetCurrentThread());
}

std::string OwnExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(),
                                            static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

std::uintptr_t ModuleBase(std::uintptr_t address) {
  // GetModuleHandleExA takes a null address for "the program itself".
  if (address == 0) return 0;
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const char*>(address), &module)) {
    return 0;
  }
  return reinterpret_cast<std::uintptr_t>(module);
}

}  // namespace vellumtide
