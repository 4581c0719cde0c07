// An owned POSIX file descriptor, and the read/write loops that survive
// signals and short transfers.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace vellumtide {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes now, through closeCall; 0 on success, otherwise the errno of
  // close (a delayed write error shows up here). The descriptor is gone
  // either way.
  int Close(int (*closeCall)(int) = ::close);

 private:
  int fd_ = -1;
};

// Writes every byte through writeCall; 0 on success, otherwise the errno.
int WriteAll(int fd, const void* data, std::size_t size,
             ssize_t (*writeCall)(int, const void*, std::size_t) = ::write);
// Reads through readCall until size bytes or the end of the file; the number
// read in *done. 0 on success (also at the end), otherwise the errno.
int ReadUpTo(int fd, void* data, std::size_t size, std::size_t* done,
             ssize_t (*readCall)(int, void*, std::size_t) = ::read);

}  // namespace vellumtide
