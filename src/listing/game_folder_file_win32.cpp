/*
 * Opens the named file once and makes every check on that one handle, so the file that was checked
 * is the file that is read, even if the name is given to another file meanwhile. Control runs
 * straight down through attributes, type, size and content, and the first step that fails sets
 * refusal and returns with content empty.
 */
#include <windows.h>

#include <string>

#include "lib/win32_error.h"
#include "listing/game_folder_file.h"

namespace vellumtide {

namespace {

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder + "\\" + name;
}

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

}  // namespace

TGameFolderRead ReadGameFolderFile(const std::string& folder,
                                   const std::string& name, std::size_t limit) {
  TGameFolderRead read;
  // The link itself, were one put under the name, and a folder: both refused
  // below.
  UniqueHandle file(CreateFileA(
      InFolder(folder, name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    // A missing folder gives a different error code, so it counts as a refusal and not as a
    // missing file; ReadInstalledVersion depends on that difference.
    read.missing = error == ERROR_FILE_NOT_FOUND;
    read.refusal = read.missing
                       ? "it does not exist"
                       : "it cannot be read: " + SystemErrorText(error);
    return read;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) {
    read.refusal = "it cannot be read: " + LastErrorText();
    return read;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    read.refusal = "it is a link";
    return read;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    read.refusal = "it is not a regular file";
    return read;
  }
  // Both halves of the size count: a file of 4 GiB and 5 bytes has a low half of 5 and would pass
  // on that alone.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) {
    read.refusal = "it is larger than " + std::to_string(limit) + " bytes";
    return read;
  }
  read.content.resize(info.nFileSizeLow);
  DWORD got = 0;
  if (!ReadFile(file.get(), read.content.data(), info.nFileSizeLow, &got,
                nullptr)) {
    read.content.clear();
    read.refusal = "it cannot be read: " + LastErrorText();
    return read;
  }
  read.content.resize(got);
  return read;
}

}  // namespace vellumtide
