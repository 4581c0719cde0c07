// Readying a block's pages from another thread leaves its content alone.
#include "lib/page_warmer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vellumtide {
namespace {

constexpr std::size_t kBytes = 8 << 20;

// A fresh anonymous mapping, so that no page of it is present to begin with.
struct Mapping {
  Mapping()
      : data(static_cast<std::uint8_t*>(
            mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Mapping() { munmap(data, kBytes); }
  std::size_t PresentPages() const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present(kBytes / page);
    if (mincore(data, kBytes, present.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char p : present) n += p & 1;
    return n;
  }
  std::uint8_t* data;
};

TEST(PageWarmer, MakesThePagesPresentAndLeavesTheContent) {
  Mapping m;
  ASSERT_NE(m.data, MAP_FAILED);
  const std::size_t pages =
      kBytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_LT(m.PresentPages(), pages / 2);
  PageWarmer warmer;
  // Off the page edges, as a heap buffer lies.
  warmer.Start(m.data + 100, kBytes - 200);
  // The filling thread writes the first quarter meanwhile; none of its
  // bytes may go.
  for (std::size_t i = 0; i < kBytes / 4; ++i) {
    m.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  warmer.Wait();
  for (std::size_t i = 0; i < kBytes / 4; ++i) {
    ASSERT_EQ(m.data[i], static_cast<std::uint8_t>(i * 31 + 7)) << i;
  }
  // All but the two edge pages, which the block only shares.
  EXPECT_GE(m.PresentPages(), pages - 1);
  for (std::size_t i = kBytes / 4; i < kBytes; i += 4093) {
    ASSERT_EQ(m.data[i], 0) << i;
  }
}

}  // namespace
}  // namespace vellumtide
