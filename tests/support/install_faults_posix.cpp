// The faulty table over the POSIX calls: a failing call sets errno.
#include <cerrno>

#include "install/install_calls_posix.h"
#include "support/install_fault_calls.h"

namespace vellumtide {

const int kDiskFullError = ENOSPC;
const int kDeviceError = EIO;

namespace {

// True, with errno set, when this call fails.
bool Fails(InstallCall call) {
  // FaultError's answer is taken once per call. errno is touched only when that answer is an
  // error, so a call passed on reports what the system set.
  const int error = FaultError(call);
  if (error != 0) errno = error;
  return error != 0;
}

// Calls passed on need the system's own table: the one in place may be the table below, which
// would lead back into these lambdas.
const TInstallCalls& System() { return SystemInstallCalls(); }

constexpr TInstallCalls kFaultyCalls = {
    [](int dirFd, const char* path, int flags, mode_t mode) {
      return Fails(InstallCall::kOpen)
                 ? -1
                 : System().openat(dirFd, path, flags, mode);
    },
    [](int fd, void* data, std::size_t size) -> ssize_t {
      if (Fails(InstallCall::kRead)) return -1;
      return System().read(fd, data, FaultAllows(InstallCall::kRead, size));
    },
    [](int fd, void* data, std::size_t size, off_t offset) -> ssize_t {
      // Only failure applies here: size goes on uncut, whatever the fault's most says.
      return Fails(InstallCall::kPread)
                 ? -1
                 : System().pread(fd, data, size, offset);
    },
    [](int fd, const void* data, std::size_t size) -> ssize_t {
      if (Fails(InstallCall::kWrite)) return -1;
      return System().write(fd, data, FaultAllows(InstallCall::kWrite, size));
    },
    [](int from, int to, std::size_t size) -> ssize_t {
      // Refused before Fails is asked, so a fault aimed at kCopy is not consulted while kernelCopy
      // is false.
      if (!CurrentFault().kernelCopy) {
        errno = EXDEV;
        return -1;
      }
      if (Fails(InstallCall::kCopy)) return -1;
      return System().copyFileRange(from, to,
                                    FaultAllows(InstallCall::kCopy, size));
    },
    [](int fd, mode_t mode) {
      return Fails(InstallCall::kFchmod) ? -1 : System().fchmod(fd, mode);
    },
    [](int fd) {
      // As on Linux: the descriptor is gone whatever close answers.
      const int result = System().close(fd);
      // Asked after the real close, so that the injected errno is the last one set.
      return Fails(InstallCall::kClose) ? -1 : result;
    },
    [](const char* from, const char* to) {
      return Fails(InstallCall::kRename) ? -1 : System().rename(from, to);
    },
};

}  // namespace

// The table has static storage, so the reference outlives any scope.
const TInstallCalls& FaultyInstallCalls() { return kFaultyCalls; }

}  // namespace vellumtide
