// What a file is, as far as the file system tells without reading it: the
// facts a verified-file check cache compares. Implemented per platform in
// this folder: file_identity_posix.cpp, file_identity_win32.cpp (the
// portable rest in file_identity.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace vellumtide {

// An open file as the platform knows it: a POSIX descriptor, or a Windows
// HANDLE, carried as an integer so that portable code can pass it along.
using NativeFile = std::intptr_t;

struct FileIdentity {
  std::int64_t size = 0;
  // Last modification and last change of the file's data or metadata, in
  // nanoseconds since 1970 UTC at the file system's full resolution (POSIX
  // st_mtim and st_ctim; Windows FILE_BASIC_INFO's LastWriteTime and
  // ChangeTime).
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // The file's number on its volume (POSIX: the inode, in fileIdLow;
  // Windows: FILE_ID_INFO's 128 bits, or the 64-bit file index where the
  // system has no FILE_ID_INFO) and the volume (st_dev, or the volume's
  // serial number).
  std::uint64_t fileIdLow = 0;
  std::uint64_t fileIdHigh = 0;
  std::uint64_t device = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file open as file, taken now through the open
// file itself (no path is looked up again). nullopt when the system cannot
// tell, when it is no regular file, or when a time lies outside the years
// 1678 to 2261. Never raises; any thread.
std::optional<FileIdentity> IdentityOfOpenFile(NativeFile file);

// seconds + nanoseconds as nanoseconds since 1970; nullopt when the result
// does not fit 64 bits.
std::optional<std::int64_t> NanosecondsSince1970(std::int64_t seconds,
                                                 std::int64_t nanoseconds);

}  // namespace vellumtide
