// Long runs of a new file that the earlier file already holds, found with
// a rolling hash over the earlier file's blocks and extended byte by byte
// to where they stop matching. A patch carries these runs as copies, so
// that only what changed goes through the compressor.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vellumtide {

// target[at, at + length) equals source[from, from + length).
struct CopyRun {
  std::size_t at = 0;
  std::size_t from = 0;
  std::size_t length = 0;
};

// Runs shorter than this are left to the compressor, which codes them
// more cheaply than a copy.
inline constexpr std::size_t kMinCopyRun = 64;

// The runs, in target order, not overlapping, each at least kMinCopyRun
// long. Raises std::bad_alloc when the index does not fit in memory.
std::vector<CopyRun> FindCopyRuns(std::string_view source,
                                  std::string_view target);

}  // namespace vellumtide
