// Install mode's system calls on POSIX (see install_calls.h). Each entry
// has the system call's own contract: -1 and errno on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "install/install_calls.h"

namespace vellumtide {

struct TInstallCalls {
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* data, std::size_t size);
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  // copy_file_range from and to the files' own offsets.
  ssize_t (*copyFileRange)(int from, int to, std::size_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

}  // namespace vellumtide
