// Replacing a file of an update tree in one step, so that a web server
// serving it meanwhile gives either the old bytes or the new ones.
#pragma once

#include <filesystem>
#include <string>

namespace vellumtide::publish {

// Writes content to a temporary name beside target (".<name>.<pid>.part",
// which serve and nginx never hand out), flushes it to disk and renames it
// over target. Raises EPublishError naming target when it cannot, leaving
// target as it was and no temporary file behind.
void ReplaceFile(const std::filesystem::path& target,
                 const std::string& content);

}  // namespace vellumtide::publish
