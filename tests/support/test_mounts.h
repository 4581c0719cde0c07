// File-system faults made real: a small file system that fills up, a folder
// that cannot be written, a file that cannot be replaced. Each mount is
// undone (lazily, so a busy mount does not stay) when the object goes.
// Mounting needs root (CAP_SYS_ADMIN); where it is refused, mounted() is
// false and nothing changed, so the test can skip or use FileSizeLimit.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

namespace vellumtide {

// A tmpfs of size bytes ("64k", "1m", ...) at `at`, created if missing.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Gives the file system a new size; false when refused.
  bool Resize(const std::string& size);

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// path (a folder or a file) bound over itself. Read-only: nothing below it
// can be written, created or deleted, even by root. A file bound over itself
// is a mount point, which rename() cannot replace (EBUSY), like a file that
// a running game holds open on Windows.
class BindMount {
 public:
  BindMount(const std::filesystem::path& path, bool readOnly);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  // Unmounts now; idempotent.
  void Release();

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// Writes beyond limit bytes of a file fail (EFBIG, as a full disk fails with
// ENOSPC) for this whole process while the object lives; needs no rights.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_;
  sighandler_t oldHandler_;
};

}  // namespace vellumtide
