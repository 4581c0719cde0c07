// Reading a file of an update tree to check it: read-only, so that a site
// on a read-only mount, or another user's, can be checked, and bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vellumtide::publish {

// The bytes of file, or nullopt when there is nothing at that path. Raises
// EPublishError naming file when it is not a regular file (a FIFO is not
// waited on), cannot be read, or holds more than maxSize bytes.
std::optional<std::string> ReadSiteFile(const std::filesystem::path& file,
                                        std::size_t maxSize);

}  // namespace vellumtide::publish
