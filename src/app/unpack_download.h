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
// and marks the entry Staged; releases the body. The inflated bytes stay in
// a block kept for the next file until ReleaseUnpackBlock. A file not saved
// whole sets updateError and leaves nothing of it. A header length out of range
// raises EAssertionFailed; a corrupt stream, or bytes that are not the listed
// file (length of header or output, MD5 digest), EUnpackError; both travel on,
// and nothing of the download is written.
void UnpackCollected(TFinishedDownload& finished);

// Readies the block that unpacking keeps for an output of `size` bytes (a
// list size), off the main thread; sizes out of range are left to the
// unpacking's own checks.
void PrepareUnpackBlock(std::int32_t size);
// Frees the block that unpacking keeps for the next file; done when stage 3
// ends, either way, and when a run starts.
void ReleaseUnpackBlock();

// Removes a staged file; a link or folder of that name stays (the staging
// folder's own checks deal with those).
void RemoveStagedFile(const std::string& path);

// Both steps for one slot.
void UnpackDownload(int slot);

}  // namespace vellumtide
