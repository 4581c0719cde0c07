// The system calls through which install mode's file moves write the game,
// in one table per platform (TInstallCalls: install_calls_posix.h,
// install_calls_win32.h): tests wrap an entry to make it fail as a full or
// failing disk does, be interrupted or transfer less than asked, on any
// file system and without rights. Single-threaded use, as install mode.
#pragma once

namespace vellumtide {

struct TInstallCalls;

// The system's own calls.
const TInstallCalls& SystemInstallCalls();
// The calls install mode uses now: the system's, unless a
// ScopedInstallCalls lives.
const TInstallCalls& CurrentInstallCalls();

// Test hook: while it lives, install mode's file moves go through calls
// (which must outlive it); the previous table comes back after it.
class ScopedInstallCalls {
 public:
  explicit ScopedInstallCalls(const TInstallCalls& calls);
  ~ScopedInstallCalls();
  ScopedInstallCalls(const ScopedInstallCalls&) = delete;
  ScopedInstallCalls& operator=(const ScopedInstallCalls&) = delete;

 private:
  const TInstallCalls* previous_;
};

}  // namespace vellumtide
