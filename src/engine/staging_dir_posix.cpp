#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/staging_dir.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/unique_fd.h"

namespace vellumtide {

namespace {

constexpr mode_t kPrivateFolder = 0700;

std::string EnvValue(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

[[noreturn]] void Refuse(const std::string& dir, const std::string& why) {
  throw Exception("Unsafe staging folder " + dir + ": " + why);
}

// The installer refuses a folder that others can as much as enter; one that
// only they can read (made by hand, or under a lax umask) holds nothing they
// could have changed, so it is made private on the folder that was checked.
void MakePrivate(const std::string& dir, const struct stat& checked) {
  UniqueFd fd(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_dev != checked.st_dev ||
      st.st_ino != checked.st_ino || fchmod(fd.get(), kPrivateFolder) != 0) {
    Refuse(dir, "other users have access to it and it cannot be made private");
  }
  ForceLogMessage("Staging folder " + dir + " made private");
}

}  // namespace

std::string StagingDirPath() {
  std::string base = EnvValue("TEMP");
  if (base.empty()) base = EnvValue("XDG_CACHE_HOME");
  if (base.empty()) base = EnvValue("HOME") + "/.cache";
  return base + "/VellumtideUpdate";
}

bool StagingDirExists(const std::string& dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0;
}

void CreateStagingDir(const std::string& dir) {
  // Each missing level in turn, so that a fresh $HOME/.cache is private too.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos;
       pos = dir.find('/', pos + 1)) {
    mkdir(dir.substr(0, pos).c_str(), kPrivateFolder);
  }
  mkdir(dir.c_str(), kPrivateFolder);
}

void CheckStagingDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    const int error = errno;
    throw Exception("Staging folder " + dir +
                    " cannot be used: " + strerror(error));
  }
  if (S_ISLNK(st.st_mode)) Refuse(dir, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) Refuse(dir, "it is not a folder");
  if (st.st_uid != geteuid()) Refuse(dir, "it belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Refuse(dir, "it is writable by other users");
  }
  if ((st.st_mode & 077) != 0) MakePrivate(dir, st);
}

}  // namespace vellumtide
