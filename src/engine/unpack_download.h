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

// Removes a staged file; a link or folder of that name stays (the staging
// folder's own checks deal with those).
void RemoveStagedFile(const std::string& path);

}  // namespace vellumtide
