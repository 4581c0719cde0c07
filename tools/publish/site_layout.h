// Where things lie in an update tree (SITE): "getversion", and per version
// "update/<N>/filelist" and one packed file "update/<N>/<name>_" per entry,
// with "/" between folders as in the download URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "format/update_format.h"

namespace vellumtide::publish {

inline constexpr char kReportsFolderName[] = "reports";

// SITE/update/<version>
std::filesystem::path VersionFolder(const std::filesystem::path& site,
                                    std::int32_t version);
// The packed file of a list name, relative to its version folder.
std::string PackedFileRelativePath(const std::string& listName);
// The body of getversion: the version and ";".
std::string VersionAnswer(std::int32_t version);

}  // namespace vellumtide::publish
