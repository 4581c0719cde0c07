// The names install mode gives the temporary files it writes into the game's
// folders, ".vt-install-<process id>-<n>.tmp", so that a later installer can
// tell the files a killed one left from those of one still running.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

// The name of the n-th temporary file of the process processId.
std::string InstallTempFileName(std::uint32_t processId, unsigned n);
// The process that named a temporary file so; 0 for any other name.
std::uint32_t InstallTempFileOwner(const std::string& name);

}  // namespace vellumtide
