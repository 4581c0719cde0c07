// One push at a time per remote: a small lock object at the remote's top,
// naming its owner, whose age is the object's modification time.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/publish/push/rclone_remote.h"

namespace vellumtide::publish {

inline constexpr char kPushLockName[] = ".vellumtide-push-lock";

class PushLock {
 public:
  // Takes the lock of remote at now (seconds since 1970 UTC). A lock held by
  // another push raises EPublishError naming its owner and age, unless
  // force, which breaks it with a line on report; so is a lock whose owner
  // was a process of this machine that no longer runs (a push killed
  // there), since nothing can still be sending under it. Raises as well
  // when another push wrote the lock between the look and the write.
  PushLock(const RcloneRemote& remote, bool force, std::int64_t now,
           std::ostream* report);
  // Removes the lock when it is still this push's; a failure to do so
  // leaves it for --force.
  ~PushLock();
  PushLock(const PushLock&) = delete;
  PushLock& operator=(const PushLock&) = delete;

 private:
  const RcloneRemote& remote_;
  std::string content_;  // what this push wrote
};

}  // namespace vellumtide::publish
