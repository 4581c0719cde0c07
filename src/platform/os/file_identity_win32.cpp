#include <windows.h>

#include <cstring>

#include "cache/file_identity.h"

namespace vellumtide {

namespace {

// FILE_ID_INFO and its class number, which the headers declare only when
// building for Windows 8 and later; this build also runs on 7, where the
// call fails and the 64-bit file index stands in.
constexpr auto kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInfo {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};

// A FILE_BASIC_INFO time: 100 ns steps since 1601.
std::optional<std::int64_t> FileTimeNs(const LARGE_INTEGER& time) {
  constexpr std::int64_t kStepsPerSecond = 10000000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
  if (time.QuadPart < 0) return std::nullopt;
  return NanosecondsSince1970(
      time.QuadPart / kStepsPerSecond - kSecondsFrom1601To1970,
      time.QuadPart % kStepsPerSecond * 100);
}

}  // namespace

std::optional<FileIdentity> IdentityOfOpenFile(NativeFile file) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      standard.Directory) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> modified = FileTimeNs(basic.LastWriteTime);
  const std::optional<std::int64_t> changed = FileTimeNs(basic.ChangeTime);
  if (!modified || !changed) return std::nullopt;
  FileIdentity identity;
  identity.size = standard.EndOfFile.QuadPart;
  identity.modified = *modified;
  identity.changed = *changed;
  FileIdInfo id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandleEx(handle, kFileIdInfoClass, &id, sizeof id)) {
    std::memcpy(&identity.fileIdLow, id.fileId, 8);
    std::memcpy(&identity.fileIdHigh, id.fileId + 8, 8);
    identity.device = id.volumeSerialNumber;
  } else if (GetFileInformationByHandle(handle, &info)) {
    identity.fileIdLow =
        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.device = info.dwVolumeSerialNumber;
  } else {
    return std::nullopt;
  }
  return identity;
}

}  // namespace vellumtide
