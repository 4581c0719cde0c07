#include <windows.h>

#include "engine/staging_dir.h"
#include "lib/exceptions.h"
#include "lib/win32_error.h"

namespace vellumtide {

namespace {

[[noreturn]] void Refuse(const std::string& dir, const std::string& why) {
  throw Exception("Unsafe staging folder " + dir + ": " + why);
}

}  // namespace

std::string StagingDirPath() {
  // TEMP as it is: without it the folder lies at the root of the current
  // drive.
  std::string temp;
  DWORD size = GetEnvironmentVariableA("TEMP", nullptr, 0);
  if (size > 0) {
    temp.resize(size);
    size = GetEnvironmentVariableA("TEMP", temp.data(), size);
    temp.resize(size < temp.size() ? size : 0);
  }
  return temp + "\\VellumtideUpdate";
}

bool StagingDirExists(const std::string& dir) {
  return GetFileAttributesA(dir.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CreateStagingDir(const std::string& dir) {
  CreateDirectoryA(dir.c_str(), nullptr);
}

void CheckStagingDir(const std::string& dir) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw Exception("Staging folder " + dir +
                    " cannot be used: " + SystemErrorText(GetLastError()));
  }
  // A junction or link could send the staged files, and so what the
  // installer copies into the game, anywhere.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    Refuse(dir, "it is a link");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Refuse(dir, "it is not a folder");
  }
}

}  // namespace vellumtide
