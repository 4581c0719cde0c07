/*
 * Builds the paths and the version text of an update tree without touching the disk.
 */
#include "tools/publish/site_layout.h"

#include <algorithm>

namespace vellumtide::publish {

std::filesystem::path VersionFolder(const std::filesystem::path& site,
                                    std::int32_t version) {
  return site / kUpdateFolderName / std::to_string(version);
}

std::string PackedFileRelativePath(const std::string& listName) {
  std::string path = listName + kPackedFileSuffix;
  // List names use backslashes: maps\a.dat with the suffix _ becomes maps/a.dat_.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string VersionAnswer(std::int32_t version) {
  return std::to_string(version) + ";";
}

}  // namespace vellumtide::publish
