/*
 * Brings about failing writes through mounts and a process limit, and undoes them in destructors.
 * mounted_ records whether a mount took hold, so a refused one is not unmounted.
 */
#include "support/test_mounts.h"

#include <sys/mount.h>

namespace vellumtide {

namespace fs = std::filesystem;

TmpfsMount::TmpfsMount(const fs::path& at, const std::string& size) : at_(at) {
  fs::create_directories(at);
  mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0,
                   ("size=" + size + ",mode=0700").c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) umount2(at_.c_str(), MNT_DETACH);
}

bool TmpfsMount::Resize(const std::string& size) {
  return mounted_ && mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT,
                           ("size=" + size).c_str()) == 0;
}

BindMount::BindMount(const fs::path& path, bool readOnly) : path_(path) {
  mounted_ = mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // Linux ignores MS_RDONLY while making a bind mount, so a second, remounting call sets it; if
  // that fails, the mount is taken back.
  if (mounted_ && readOnly &&
      mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
            nullptr) != 0) {
    Release();
  }
}

BindMount::~BindMount() { Release(); }

void BindMount::Release() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  mounted_ = false;
}

FileSizeLimit::FileSizeLimit(rlim_t limit) {
  getrlimit(RLIMIT_FSIZE, &previous_);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error.
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit r = previous_;
  r.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &previous_);
  signal(SIGXFSZ, oldHandler_);
}

}  // namespace vellumtide
