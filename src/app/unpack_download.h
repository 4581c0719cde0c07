// Collecting a finished download and unpacking it into the staging folder.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

// A download collected from its slot and waiting to be unpacked.
struct TFinishedDownload {
  std::int32_t index = 0;  // its entry's number; 0: nothing to unpack
  std::string body;
};

// Follows download slot `slot` (0 or 1): adds the bytes received so far to
// downloadedSize; once the request has ended frees the slot and either sets
// updateError (failed, or not the listed length) or hands the body over in
// `finished`. True when it did the latter.
bool CollectDownload(int slot, TFinishedDownload& finished);

// Inflates a collected body into stagingDir + PathDelim + the entry's name
// and marks the entry Staged; releases the body. A file not saved whole sets
// updateError and leaves nothing of it. A header length out of range raises
// EAssertionFailed, a corrupt stream EUnpackError; both travel on.
void UnpackCollected(TFinishedDownload& finished);

// Both steps for one slot.
void UnpackDownload(int slot);

}  // namespace vellumtide
