/*
 * Builds a FileIdentity from a single fstat on an already open descriptor, so its fields describe
 * that file even if its name now leads elsewhere. Anything but a regular file gives no identity.
 */
#include <sys/stat.h>

#include "cache/file_identity.h"

namespace vellumtide {

std::optional<FileIdentity> IdentityOfOpenFile(NativeFile file) {
  struct stat st;
  if (fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> modified =
      NanosecondsSince1970(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const std::optional<std::int64_t> changed =
      NanosecondsSince1970(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  if (!modified || !changed) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<std::int64_t>(st.st_size);
  identity.modified = *modified;
  identity.changed = *changed;
  identity.fileIdLow = static_cast<std::uint64_t>(st.st_ino);
  // Inode numbers are unique only within one device, so both are kept.
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  return identity;
}

}  // namespace vellumtide
