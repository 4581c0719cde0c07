// A download collected from its slot and waiting to be unpacked, and the
// removal of staged files. UpdateRun collects and unpacks.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

struct TFinishedDownload {
  std::int32_t index = 0;  // its entry's number; 0: nothing to unpack
  std::string body;
};

// The unpacked length a packed file's header gives. Raises EAssertionFailed
// for a body shorter than the header and for a length out of range.
std::int32_t PackedHeaderLength(const std::string& body);

// Removes a staged file; a link or folder of that name stays (the staging
// folder's own checks deal with those).
void RemoveStagedFile(const std::string& path);

}  // namespace vellumtide
