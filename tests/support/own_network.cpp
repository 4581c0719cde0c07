/*
 * Detaches the caller into a new network namespace and sets the loopback interface up there,
 * turning any failing step into a reason text.
 */
#include "support/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellumtide {

namespace {

std::string Failed(const std::string& address, const char* call) {
  // Saved first, since building the text may change errno.
  const int error = errno;
  return "needs " + address +
         " to itself in a network namespace of its own (as root), but " + call +
         " failed: " + std::strerror(error);
}

}  // namespace

std::string EnterOwnNetwork(const std::string& address) {
  if (unshare(CLONE_NEWNET) != 0)
    return Failed(address, "unshare(CLONE_NEWNET)");
  // Opened after unshare, so that its ioctls act on the new namespace's interfaces.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(address, "socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    why = Failed(address, "SIOCGIFFLAGS lo");
  } else {
    // Added to the flags just read, so the others stay set.
    lo.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
      why = Failed(address, "SIOCSIFFLAGS lo");
  }
  close(fd);
  return why;
}

}  // namespace vellumtide
