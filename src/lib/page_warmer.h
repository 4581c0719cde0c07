// Pages of a large buffer made present before they are written.
#pragma once

#include <cstddef>
#include <thread>

namespace vellumtide {

// Has the pages of a block made present and writable by a thread of its own,
// while another thread fills the block: the first write to a fresh page
// costs a fault (about 10 us per 4 KiB page on some machines), which would
// otherwise stop the filling thread at every page. The block's content is
// never touched. Linux only (MADV_POPULATE_WRITE); elsewhere, and on older
// kernels, nothing happens.
class PageWarmer {
 public:
  PageWarmer() = default;
  ~PageWarmer() { Wait(); }
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

  // Starts on [data, data + bytes) after waiting for an earlier block. The
  // block must stay allocated until Wait.
  void Start(void* data, std::size_t bytes);
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace vellumtide
