#include "codec/copy_finder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vellumtide {

namespace {

// The block the index takes from every kBlock-th offset of the source;
// a run of 2 * kBlock - 1 bytes or more always holds one whole block.
constexpr std::size_t kBlock = 32;
constexpr std::uint64_t kBase = 0x100000001b3ULL;
constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;

std::uint64_t HashBlock(const unsigned char* p) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kBlock; ++i) h = h * kBase + p[i];
  return h;
}

// kBase to the kBlock - 1: what the byte that leaves the window weighs.
constexpr std::uint64_t OutWeight() {
  std::uint64_t w = 1;
  for (std::size_t i = 1; i < kBlock; ++i) w *= kBase;
  return w;
}

// How many bytes from a and b on are equal, at most n.
std::size_t MatchForward(const unsigned char* a, const unsigned char* b,
                         std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const std::uint64_t d = x ^ y;
      return i + static_cast<std::size_t>(
                     (std::endian::native == std::endian::little
                          ? std::countr_zero(d)
                          : std::countl_zero(d)) /
                     8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Offsets of source blocks by hash, one per slot (the first one), stored
// plus one so that zero is an empty slot. Blocks past 4 GiB are not
// indexed.
class BlockIndex {
 public:
  explicit BlockIndex(std::string_view source) {
    const std::size_t blocks =
        std::min<std::size_t>(source.size(), UINT32_MAX - kBlock) / kBlock;
    bits_ = std::max(4, static_cast<int>(std::bit_width(blocks)));
    slots_ = std::make_unique<std::uint32_t[]>(std::size_t{1} << bits_);
    const auto* s = reinterpret_cast<const unsigned char*>(source.data());
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint32_t& slot = slots_[Slot(HashBlock(s + b * kBlock))];
      if (slot == 0) slot = static_cast<std::uint32_t>(b * kBlock + 1);
    }
  }
  // The source offset whose block may hash as h, or npos.
  std::size_t Find(std::uint64_t h) const {
    const std::uint32_t slot = slots_[Slot(h)];
    return slot == 0 ? std::string_view::npos : slot - std::size_t{1};
  }

 private:
  std::size_t Slot(std::uint64_t h) const { return (h * kMix) >> (64 - bits_); }
  int bits_ = 0;
  std::unique_ptr<std::uint32_t[]> slots_;
};

}  // namespace

std::vector<CopyRun> FindCopyRuns(std::string_view source,
                                  std::string_view target) {
  std::vector<CopyRun> runs;
  if (source.size() < kBlock || target.size() < kBlock) return runs;
  const BlockIndex index(source);
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const auto* t = reinterpret_cast<const unsigned char*>(target.data());
  const std::size_t sSize = source.size();
  const std::size_t tSize = target.size();
  constexpr std::uint64_t kOut = OutWeight();
  std::size_t pending = 0;  // where the bytes not yet in a run start
  std::size_t i = 0;
  std::uint64_t h = HashBlock(t);
  while (i + kBlock <= tSize) {
    const std::size_t from = index.Find(h);
    if (from != std::string_view::npos &&
        std::memcmp(t + i, s + from, kBlock) == 0) {
      std::size_t back = 0;
      while (i - back > pending && from - back > 0 &&
             t[i - back - 1] == s[from - back - 1]) {
        ++back;
      }
      const std::size_t ahead =
          kBlock + MatchForward(t + i + kBlock, s + from + kBlock,
                                std::min(tSize - i, sSize - from) - kBlock);
      if (back + ahead >= kMinCopyRun) {
        runs.push_back({i - back, from - back, back + ahead});
        i += ahead;
        pending = i;
        if (i + kBlock <= tSize) h = HashBlock(t + i);
        continue;
      }
    }
    if (i + kBlock < tSize) h = (h - t[i] * kOut) * kBase + t[i + kBlock];
    ++i;
  }
  return runs;
}

}  // namespace vellumtide
