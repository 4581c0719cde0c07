/*
 * Stores cache files so that only the current user can write them, and turns each refusal into a
 * text for the caller. Folder and file go through the same owner and mode test, ForeignHand.
 * Reading opens first and then checks the open descriptor, so the file tested is the file read.
 * Writing fills a temporary file beside the target and renames it over the target as the last
 * step. An empty string, or an empty refusal in the read result, means success.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/file_identity.h"
#include "cache/private_store.h"
#include "platform/os/unique_fd.h"

namespace vellumtide {

namespace {

constexpr mode_t kUserOnlyFolder = 0700;
constexpr mode_t kUserOnlyFile = 0600;

// How another user could have written st ("belongs to another user");
// "" when only this user can.
std::string ForeignHand(const struct stat& st) {
  if (st.st_uid != geteuid()) return "belongs to another user";
  // Only write bits count: 0644 & 0022 is 0 and passes, while 0664 leaves 0020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "is writable by other users";
  }
  return "";
}

}  // namespace

std::string UserCacheBase() {
  // A relative $XDG_CACHE_HOME is to be ignored (XDG Base Directory).
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = getenv("HOME");
  // Without an absolute path from either variable the result is empty, which callers must take as
  // "no cache folder".
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.cache";
}

std::string PreparePrivateFolder(const std::string& folder) {
  // Each missing level in turn, so that a fresh ~/.cache is private too.
  for (std::size_t pos = folder.find('/', 1); pos != std::string::npos;
       pos = folder.find('/', pos + 1)) {
    // Results are ignored because existing levels fail with EEXIST and keep their mode. For
    // "/a/b/c" the loop makes "/a" and "/a/b"; the call after it makes the last level.
    mkdir(folder.substr(0, pos).c_str(), kUserOnlyFolder);
  }
  mkdir(folder.c_str(), kUserOnlyFolder);
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    return std::string("its folder cannot be made: ") + strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "its folder is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "its folder is not a folder";
  const std::string foreign = ForeignHand(st);
  return foreign.empty() ? "" : "its folder " + foreign;
}

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t limit) {
  PrivateFileRead read;
  // No link followed, and a FIFO planted under the name cannot block.
  UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, since building the strings below may change errno.
    const int error = errno;
    read.refusal = error == ENOENT ? "it does not exist"
                   : error == ELOOP
                       ? "it is a symbolic link"
                       : std::string("it cannot be read: ") + strerror(error);
    return read;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    read.refusal = std::string("it cannot be read: ") + strerror(errno);
    return read;
  }
  if (!S_ISREG(st.st_mode)) {
    read.refusal = "it is not a regular file";
    return read;
  }
  const std::string foreign = ForeignHand(st);
  if (!foreign.empty()) {
    read.refusal = "it " + foreign;
    return read;
  }
  const std::optional<FileIdentity> identity = IdentityOfOpenFile(fd.get());
  if (!identity) {
    read.refusal = "its times cannot be read";
    return read;
  }
  read.writeTime = identity->modified;
  read.content.resize(ReadSize(*identity, limit));
  std::size_t done = 0;
  const int error =
      ReadUpTo(fd.get(), read.content.data(), read.content.size(), &done);
  if (error != 0) {
    read.content.clear();
    read.refusal = std::string("it cannot be read: ") + strerror(error);
    return read;
  }
  // The file may have shrunk since its size was taken, so only the bytes read are kept.
  read.content.resize(done);
  return read;
}

std::string ReplacePrivateFile(const std::string& path,
                               const std::string& content) {
  // In the same folder, so that rename stays within one file system and swaps the file in one
  // step.
  std::string temp = path + ".XXXXXX";
  // mkstemp makes the file 0600 with O_EXCL: nothing planted under the
  // name is written through.
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid())
    return std::string("it cannot be created: ") + strerror(errno);
  int error = fchmod(fd.get(), kUserOnlyFile) != 0 ? errno : 0;
  if (error == 0) error = WriteAll(fd.get(), content.data(), content.size());
  // Closed even after a failed write; the earlier error wins, but an error that shows only at
  // close still stops the rename.
  const int closeError = fd.Close();
  if (error == 0) error = closeError;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return std::string("it cannot be written: ") + strerror(error);
  }
  return "";
}

}  // namespace vellumtide
