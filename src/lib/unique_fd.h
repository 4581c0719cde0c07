// An owned POSIX file descriptor, and the read/write loops that survive
// signals and short transfers.
#pragma once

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
  // Closes now; 0 on success, otherwise the errno of close (a delayed write
  // error shows up here). The descriptor is gone either way.
  int Close();

 private:
  int fd_ = -1;
};

// Writes every byte; 0 on success, otherwise the errno.
int WriteAll(int fd, const void* data, std::size_t size);
// Reads until size bytes or the end of the file; the number read in *done.
// 0 on success (also at the end), otherwise the errno.
int ReadUpTo(int fd, void* data, std::size_t size, std::size_t* done);

}  // namespace vellumtide
