#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/unique_fd.h"
#include "listing/game_folder_file.h"

namespace vellumtide {

namespace {

std::string SystemText(int error) { return std::strerror(error); }

}  // namespace

TGameFolderRead ReadGameFolderFile(const std::string& folder,
                                   const std::string& name, std::size_t limit) {
  TGameFolderRead read;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat owner;
  if (!dir.valid() || fstat(dir.get(), &owner) != 0) {
    read.refusal = "its folder cannot be opened: " + SystemText(errno);
    return read;
  }
  // No link followed, and a FIFO planted under the name cannot block.
  UniqueFd file(openat(dir.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    const int error = errno;
    read.missing = error == ENOENT;
    read.refusal = error == ENOENT  ? "it does not exist"
                   : error == ELOOP ? "it is a symbolic link"
                                    : "it cannot be read: " + SystemText(error);
    return read;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    read.refusal = "it cannot be read: " + SystemText(errno);
    return read;
  }
  if (!S_ISREG(st.st_mode)) {
    read.refusal = "it is not a regular file";
    return read;
  }
  // Whoever owns the folder can change the game anyway; so can root, and a
  // file of this process's own user is one it could have written itself.
  if (st.st_uid != owner.st_uid && st.st_uid != geteuid() && st.st_uid != 0) {
    read.refusal = "it belongs to another user";
    return read;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    read.refusal = "it is writable by other users";
    return read;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    read.refusal = "it is larger than " + std::to_string(limit) + " bytes";
    return read;
  }
  // One byte more than allowed shows a file that grew meanwhile.
  read.content.resize(limit + 1);
  std::size_t done = 0;
  const int error =
      ReadUpTo(file.get(), read.content.data(), read.content.size(), &done);
  if (error != 0 || done > limit) {
    read.content.clear();
    read.refusal =
        error != 0 ? "it cannot be read: " + SystemText(error)
                   : "it is larger than " + std::to_string(limit) + " bytes";
    return read;
  }
  read.content.resize(done);
  return read;
}

}  // namespace vellumtide
