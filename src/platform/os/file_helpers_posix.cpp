/*
 * Whole-file and partial reads, writes, sizes and times over POSIX descriptors. Most calls take a
 * name, open their own descriptor and close it before returning; ReadOnlyFile instead keeps one
 * open for its lifetime. Failures surface as EInOutError carrying an errno value, while
 * GetFileLength answers -1 and FileModifiedTime an empty optional.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/unique_fd.h"

namespace vellumtide {

namespace {

// The mode 0666, cut down by the umask, matters only when flags hold O_CREAT. O_CLOEXEC keeps the
// descriptor out of programs started by exec.
UniqueFd OpenOrThrow(const std::string& name, int flags) {
  UniqueFd fd(open(name.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.valid()) throw EInOutError(errno);
  return fd;
}

// Closing explicitly lets an error that close reports, such as a delayed write failure, reach the
// caller.
void CloseOrThrow(UniqueFd& fd) {
  int err = fd.Close();
  if (err != 0) throw EInOutError(err);
}

}  // namespace

std::int64_t GetFileLength(const std::string& name) {
  // Non-blocking, so that a named pipe cannot stall the caller.
  UniqueFd fd(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// The descriptor is opened for writing too, so a file the user may only read throws here, unlike
// in ReadFilePart.
std::string LoadFileAsString(const std::string& name) {
  UniqueFd fd = OpenOrThrow(name, O_RDWR);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) throw EInOutError(errno);
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  int err = ReadUpTo(fd.get(), data.data(), data.size(), &done);
  if (err != 0) throw EInOutError(err);
  // A file that shrank meanwhile gives what it still holds; one that grew
  // gives the length it had when opened.
  data.resize(done);
  CloseOrThrow(fd);
  return data;
}

void ReadFilePart(const std::string& name, void* buffer, std::int32_t offset,
                  std::int32_t count) {
  if (offset < 0 || count < 0) throw EInOutError(EINVAL);
  // Read-only, so that the files of a game folder the user may not write
  // can still be compared.
  UniqueFd fd = OpenOrThrow(name, O_RDONLY);
  if (lseek(fd.get(), offset, SEEK_SET) < 0) throw EInOutError(errno);
  std::size_t done = 0;
  int err = ReadUpTo(fd.get(), buffer, static_cast<std::size_t>(count), &done);
  if (err != 0) throw EInOutError(err);
  // Seeking past the end succeeds, so only the short read shows it: offset 90 and count 20 in a
  // 100-byte file read 10 bytes and throw, with those 10 already in buffer.
  if (done < static_cast<std::size_t>(count)) {
    throw EInOutError(EIO, "Read beyond end of file");
  }
  CloseOrThrow(fd);
}

ReadOnlyFile::ReadOnlyFile(const std::string& name)
    // Non-blocking, so that a named pipe cannot stall the caller.
    : native_(OpenOrThrow(name, O_RDONLY | O_NONBLOCK).Release()) {}

ReadOnlyFile::~ReadOnlyFile() { close(static_cast<int>(native_)); }

// Rewinds first, so repeated calls see the same leading bytes. The file position belongs to the
// descriptor, so concurrent calls on one object would disturb each other.
void ReadOnlyFile::ReadFromStart(void* buffer, std::int32_t count) {
  if (count < 0) throw EInOutError(EINVAL);
  const int fd = static_cast<int>(native_);
  if (lseek(fd, 0, SEEK_SET) < 0) throw EInOutError(errno);
  std::size_t done = 0;
  int err = ReadUpTo(fd, buffer, static_cast<std::size_t>(count), &done);
  if (err != 0) throw EInOutError(err);
  if (done < static_cast<std::size_t>(count)) {
    throw EInOutError(EIO, "Read beyond end of file");
  }
}

// O_TRUNC drops the old content at the open, before the first byte is written.
void SaveFile(const std::string& name, const void* buffer, std::int32_t size) {
  if (size < 0) throw EInOutError(EINVAL);
  UniqueFd fd = OpenOrThrow(name, O_RDWR | O_CREAT | O_TRUNC);
  int err = WriteAll(fd.get(), buffer, static_cast<std::size_t>(size));
  if (err != 0) throw EInOutError(err);
  CloseOrThrow(fd);
}

// Without O_CREAT a missing file throws; O_APPEND puts each write at the current end.
void AppendToFile(const std::string& name, const std::string& data) {
  UniqueFd fd = OpenOrThrow(name, O_WRONLY | O_APPEND);
  int err = WriteAll(fd.get(), data.data(), data.size());
  if (err != 0) throw EInOutError(err);
  CloseOrThrow(fd);
}

std::optional<std::int64_t> FileModifiedTime(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace vellumtide
