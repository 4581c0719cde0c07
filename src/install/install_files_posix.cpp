#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "install/install_calls_posix.h"
#include "install/install_files.h"
#include "install/install_temp_name.h"
#include "lib/invoking_user.h"
#include "lib/unique_fd.h"

namespace vellumtide {

namespace {

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

constexpr char kElfMagic[] = {'\x7F', 'E', 'L', 'F'};

bool StartsAsProgram(const char* data, std::size_t size) {
  return (size >= sizeof kElfMagic &&
          std::memcmp(data, kElfMagic, sizeof kElfMagic) == 0) ||
         (size >= 2 && data[0] == '#' && data[1] == '!');
}

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// An installer that died half-way (killed, a power cut) leaves its
// temporary file in the game's folder for good; the next one removes such
// files from each folder it writes into. A file whose installer still runs
// stays.
void RemoveStaleTempFiles(const std::string& folder) {
  static std::set<std::string> swept;
  if (!swept.insert(folder).second) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (dir == nullptr) return;
  while (const dirent* d = readdir(dir.get())) {
    const pid_t owner = static_cast<pid_t>(InstallTempFileOwner(d->d_name));
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(dir.get()), d->d_name, 0);
  }
}

// A fresh file of its own name in folder, created with mode (under the
// umask). The name is short and fixed in shape, so it fits whatever the
// length of the file name it stands in for.
int CreateTempFile(const std::string& folder, mode_t mode, std::string& path) {
  RemoveStaleTempFiles(folder);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = InFolder(
        folder,
        InstallTempFileName(static_cast<std::uint32_t>(getpid()), counter++));
    int fd = CurrentInstallCalls().openat(
        AT_FDCWD, path.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

enum class KernelCopy { kDone, kFailed, kUnsupported };

// Copies the rest of from into to inside the kernel: no second pass through
// this process's memory, and shared blocks where the file system can. cp
// does the same, and a read/write loop is about half as fast here (see
// bench/install_bench.cpp).
KernelCopy CopyInKernel(int from, int to) {
  for (;;) {
    ssize_t n = CurrentInstallCalls().copyFileRange(from, to, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return KernelCopy::kDone;
    switch (errno) {
      case EINTR:
        continue;
      case EXDEV:  // another file system
      case EINVAL:
      case ENOSYS:
      case EOPNOTSUPP:
        return KernelCopy::kUnsupported;
      default:
        return KernelCopy::kFailed;
    }
  }
}

// True when folder fd, or a folder above it, is the folder other: walks up
// by "..", relative to the open folder, until the root.
bool IsAtOrBelow(int fd, const struct stat& other) {
  UniqueFd current(dup(fd));
  for (int depth = 0; current.valid() && depth < 4096; ++depth) {
    struct stat here;
    if (fstat(current.get(), &here) != 0) return false;
    if (here.st_dev == other.st_dev && here.st_ino == other.st_ino) {
      return true;
    }
    UniqueFd parent(
        openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    if (!parent.valid() || fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) return false;
    current = std::move(parent);
  }
  return false;
}

}  // namespace

struct TStagedFolder::Impl {
  DIR* dir = nullptr;
  int openError = 0;

  explicit Impl(int fd) : openError(fd < 0 ? errno : 0) {
    if (fd < 0) return;
    dir = fdopendir(fd);  // owns fd from here on
    if (dir == nullptr) close(fd);
  }
  ~Impl() {
    if (dir != nullptr) closedir(dir);
  }
  int fd() const { return dirfd(dir); }
};

TStagedFolder::TStagedFolder(const std::string& path)
    : impl_(std::make_unique<Impl>(open(
          path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {}

TStagedFolder::TStagedFolder(const TStagedFolder& parent,
                             const std::string& name)
    : impl_(std::make_unique<Impl>(
          parent.IsOpen()
              ? openat(parent.impl_->fd(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
              : -1)) {}

TStagedFolder::~TStagedFolder() = default;

bool TStagedFolder::IsOpen() const { return impl_->dir != nullptr; }

bool TStagedFolder::IsMissing() const { return impl_->openError == ENOENT; }

std::string TStagedFolder::SourceRefusal(
    const std::string& targetFolder) const {
  if (!IsOpen()) {
    return impl_->openError == ELOOP || impl_->openError == ENOTDIR
               ? "it is a link or not a folder"
               : std::string("it cannot be opened: ") +
                     std::strerror(impl_->openError);
  }
  struct stat st;
  if (fstat(impl_->fd(), &st) != 0) return "it cannot be examined";
  if (st.st_uid != InstallingUser()) return "it belongs to another user";
  if ((st.st_mode & 077) != 0) return "other users have access to it";
  UniqueFd target(
      open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat game;
  if (!target.valid() || fstat(target.get(), &game) != 0) {
    return "the game folder cannot be opened";
  }
  if (IsAtOrBelow(target.get(), st)) return "it contains the game folder";
  if (IsAtOrBelow(impl_->fd(), game)) return "it lies inside the game folder";
  return {};
}

bool TStagedFolder::Next(TStagedEntry& entry) {
  if (impl_->dir == nullptr) return false;
  const dirent* d = readdir(impl_->dir);
  if (d == nullptr) return false;
  entry.name = d->d_name;
  struct stat st;
  if (fstatat(impl_->fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.kind = TStagedKind::kOther;
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = TStagedKind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TStagedKind::kFolder;
  } else {
    entry.kind = TStagedKind::kOther;
  }
  return true;
}

bool TStagedFolder::IsSameFolder(const std::string& path) const {
  struct stat mine, other;
  return IsOpen() && fstat(impl_->fd(), &mine) == 0 &&
         stat(path.c_str(), &other) == 0 && mine.st_dev == other.st_dev &&
         mine.st_ino == other.st_ino;
}

bool TStagedFolder::RemoveFile(const std::string& name) {
  return IsOpen() && unlinkat(impl_->fd(), name.c_str(), 0) == 0;
}

bool TStagedFolder::CopyFileTo(const std::string& name,
                               const std::string& targetFolder,
                               const std::string& targetName, char* buffer,
                               std::size_t bufferSize) {
  if (!IsOpen()) return false;
  const TInstallCalls& calls = CurrentInstallCalls();
  // O_NONBLOCK: a pipe swapped in after the listing must not hang the copy.
  UniqueFd source(calls.openat(impl_->fd(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0));
  if (source.get() < 0) return false;
  struct stat st;
  if (fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  const std::string targetPath = InFolder(targetFolder, targetName);
  struct stat old;
  const bool replacing =
      stat(targetPath.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // A replaced file gets its old bits below; a new one is a program when its
  // first bytes say so.
  mode_t mode = 0600;
  if (!replacing) {
    ssize_t head;
    do {
      head = calls.pread(source.get(), buffer, sizeof kElfMagic, 0);
    } while (head < 0 && errno == EINTR);
    if (head < 0) return false;
    mode =
        StartsAsProgram(buffer, static_cast<std::size_t>(head)) ? 0777 : 0666;
  }

  std::string tempPath;
  UniqueFd temp(CreateTempFile(targetFolder, mode, tempPath));
  if (temp.get() < 0) return false;
  TempFileGuard guard(tempPath);
  if (replacing && calls.fchmod(temp.get(), old.st_mode & 0777) != 0) {
    return false;
  }

  switch (CopyInKernel(source.get(), temp.get())) {
    case KernelCopy::kDone:
      break;
    case KernelCopy::kFailed:
      return false;
    case KernelCopy::kUnsupported:
      // Both offsets stand where the kernel stopped.
      for (;;) {
        std::size_t n = 0;
        if (ReadUpTo(source.get(), buffer, bufferSize, &n, calls.read) != 0 ||
            WriteAll(temp.get(), buffer, n, calls.write) != 0) {
          return false;
        }
        if (n < bufferSize) break;
      }
      break;
  }
  // No fsync: making each file durable costs more than the copy itself
  // (bench/install_bench.cpp), and a file that a crash leaves short fails the
  // next update's size and digest check and is fetched again.
  if (source.Close(calls.close) != 0 || temp.Close(calls.close) != 0 ||
      calls.rename(tempPath.c_str(), targetPath.c_str()) != 0) {
    return false;
  }
  guard.Keep();
  return true;
}

bool GameFolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CreateGameFolder(const std::string& path) { mkdir(path.c_str(), 0777); }

bool RemoveGameFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool IsSameGameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace vellumtide
