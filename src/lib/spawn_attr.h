// posix_spawn attributes under which a new program starts with default
// signal handling and nothing blocked, whatever this process (or a library
// in it, such as libcurl with SIGPIPE) has set. POSIX only.
#pragma once

#include <spawn.h>

namespace vellumtide {

class SpawnAttr {
 public:
  // extraFlags: further POSIX_SPAWN_* flags, e.g. POSIX_SPAWN_SETSID.
  explicit SpawnAttr(short extraFlags = 0);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // False when the attributes could not be made or set in full: the program
  // must then not be started with them.
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool initialised_;
  bool ok_ = false;
};

}  // namespace vellumtide
