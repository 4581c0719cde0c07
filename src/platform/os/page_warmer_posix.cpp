#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "lib/page_warmer.h"

namespace vellumtide {

void PageWarmer::Start(void* data, std::size_t bytes) {
  Wait();
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the block: the pages at its edges may be shared
  // with other allocations, and those are present already.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return;
  try {
    thread_ = std::thread([first, last] {
      // EINVAL on kernels before 5.14: the filling thread takes the faults.
      madvise(reinterpret_cast<void*>(first), last - first,
              MADV_POPULATE_WRITE);
    });
  } catch (const std::system_error&) {
    // No thread: only speed is lost.
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace vellumtide
