// Collecting a finished download and unpacking it into the staging folder.
// Main thread only.
#pragma once

#include <cstdint>

// A packed file: the unpacked length (signed 32-bit little-endian), 8 bytes
// nobody reads, then a zlib stream.
inline constexpr std::int32_t kPackedHeaderBytes = 12;
// Unpacked lengths must be below this.
inline constexpr std::int32_t kUnpackedLimit = 268435456;

// Follows download slot `slot` (0 or 1): adds the bytes received so far to
// downloadedSize; once the request has ended frees the slot and either sets
// updateError (failed, not the listed length, or not saved whole: nothing of
// it is left) or inflates the body into stagingDir + PathDelim + the entry's
// name and marks the entry Staged. A header length out of range raises
// EAssertionFailed, a corrupt stream EUnpackError; both travel on.
void UnpackDownload(int slot);
