// A file's patch: a zstd frame that encodes the new content with the
// earlier content as its reference prefix, long-distance matching on, so
// that a match may reach back anywhere in the earlier file. What changed
// costs bytes; what only moved costs little.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtide {

// zstd's level for patches: generation time against size (see
// bench/patch_bench.cpp).
inline constexpr int kPatchLevel = 3;
// The largest window a patch may need (the earlier and the new content
// together, both below 2^28 bytes); a frame that asks for more is refused.
inline constexpr int kPatchWindowLogMax = 29;

// The patch that turns source into target. Raises EPackError when zstd
// cannot make it (out of memory).
std::string MakePatch(std::string_view source, std::string_view target,
                      int level = kPatchLevel);

// Decodes patch against source into out, which it must fill exactly: ""
// when it did, otherwise why not (one line). Never raises for any bytes;
// allocates nothing beyond zstd's decoding context (no window: the output
// is flat).
std::string ApplyPatch(std::string_view source, std::string_view patch,
                       void* out, std::size_t outSize);

}  // namespace vellumtide
