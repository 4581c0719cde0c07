/*
 * Builds the posix_spawn attributes that start a child with default signal handling and nothing
 * blocked, and destroys them only if their init succeeded.
 */
#include <signal.h>

#include "lib/spawn_attr.h"

namespace vellumtide {

SpawnAttr::SpawnAttr(short extraFlags)
    : initialised_(posix_spawnattr_init(&attr_) == 0) {
  if (!initialised_) return;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Without the two flags the sets would be ignored and the child would inherit the parent's
  // ignored and blocked signals.
  ok_ =
      posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
      posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
      posix_spawnattr_setflags(
          &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF |
                                     POSIX_SPAWN_SETSIGMASK | extraFlags)) == 0;
}

SpawnAttr::~SpawnAttr() {
  if (initialised_) posix_spawnattr_destroy(&attr_);
}

}  // namespace vellumtide
