// A file's patch: the long runs the new content shares with the earlier
// content as copies, and everything else as one zstd frame that has the
// earlier content as its reference prefix, long-distance matching on.
// Copies cost a few bytes whatever their length; what changed costs what
// zstd makes of it.
//
// Layout, integers little-endian, "varint" LEB128 of at most 10 bytes:
//   "VTP1"                    magic
//   4 bytes                   CRC-32 of the new content
//   varint                    the new content's size
//   varint                    L, the bytes the zstd frame holds
//   varint                    N, the instructions
//   N x (varint add, varint copy, varint skip)
//                             add the next `add` bytes of the frame, then
//                             copy `copy` bytes of the earlier content from
//                             where the last copy ended moved by `skip`
//                             (zigzag-coded: it may go back)
//   zstd frame                the L added bytes, up to the patch's end
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtide {

// zstd's level for the bytes that changed: generation time against size
// (see bench/patch_bench.cpp).
inline constexpr int kPatchLevel = 3;
// The largest window a patch may need (the earlier content and the bytes
// that changed together, both below 2^28 bytes); a frame that asks for more
// is refused.
inline constexpr int kPatchWindowLogMax = 29;

// The patch that turns source into target. Raises EPackError when zstd
// cannot make it, std::bad_alloc when memory runs out.
std::string MakePatch(std::string_view source, std::string_view target,
                      int level = kPatchLevel);

// Decodes patch against source into out, which it must fill exactly: ""
// when it did, otherwise why not (one line). Never raises for any bytes;
// allocates nothing beyond zstd's decoding context (no window: the added
// bytes are decoded into out's tail and moved down in place).
std::string ApplyPatch(std::string_view source, std::string_view patch,
                       void* out, std::size_t outSize);

}  // namespace vellumtide
