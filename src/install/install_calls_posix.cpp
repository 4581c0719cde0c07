/*
 * Binds the install call table to the system's own POSIX functions.
 */
#include "install/install_calls_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vellumtide {

namespace {

constexpr TInstallCalls kSystemCalls = {
    [](int dirFd, const char* path, int flags, mode_t mode) {
      // openat is variadic, so its address does not fit the table's four-parameter pointer.
      return ::openat(dirFd, path, flags, mode);
    },
    ::read,
    ::pread,
    ::write,
    [](int from, int to, std::size_t size) {
      // Null offsets advance both descriptors' positions, so a repeated call continues the copy.
      return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
    },
    ::fchmod,
    ::close,
    ::rename,
};

}  // namespace

const TInstallCalls& SystemInstallCalls() { return kSystemCalls; }

}  // namespace vellumtide
