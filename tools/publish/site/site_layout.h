// Where things lie in an update tree (SITE): "getversion", and per version
// "update/<N>/filelist" and one packed file "update/<N>/<name>_" per entry,
// with "/" between folders as in the download URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format/update_format.h"

namespace vellumtide::publish {

inline constexpr char kReportsFolderName[] = "reports";
// Beside a version's list: how its packed files were compressed
// (CompressorIdentity), so that a later pack takes only files it would have
// written the same. A leading "." keeps it from being served or pushed.
inline constexpr char kPackingRecordName[] = ".vellumtide-packing";

// SITE/update/<version>
std::filesystem::path VersionFolder(const std::filesystem::path& site,
                                    std::int32_t version);
// The packed file of a list name, relative to its version folder.
std::string PackedFileRelativePath(const std::string& listName);
// The versions SITE holds with a file list, in ascending order.
std::vector<std::int32_t> PublishedVersions(const std::filesystem::path& site);
// The body of getversion: the version and ";".
std::string VersionAnswer(std::int32_t version);

}  // namespace vellumtide::publish
