/*
 * Owns a file descriptor and transfers whole buffers despite short or interrupted calls. The
 * destructor, Close and move assignment give the descriptor up through Release, which leaves fd_
 * at -1, so one object does not close it twice. Failures come back as errno values, success as 0.
 */
#include <errno.h>
#include <unistd.h>

#include "lib/unique_fd.h"

namespace vellumtide {

UniqueFd::~UniqueFd() { Close(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close(int (*closeCall)(int)) {
  if (fd_ < 0) return 0;
  int fd = Release();
  // Linux frees the descriptor even when close fails, so never retry it.
  if (closeCall(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int WriteAll(int fd, const void* data, std::size_t size,
             ssize_t (*writeCall)(int, const void*, std::size_t)) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = writeCall(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of nothing sets no errno and would otherwise loop forever.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ReadUpTo(int fd, void* data, std::size_t size, std::size_t* done,
             ssize_t (*readCall)(int, void*, std::size_t)) {
  char* p = static_cast<char*>(data);
  *done = 0;
  while (*done < size) {
    ssize_t n = readCall(fd, p + *done, size - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file is not an error; the caller recognises it by *done being below size.
    if (n == 0) break;
    *done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace vellumtide
