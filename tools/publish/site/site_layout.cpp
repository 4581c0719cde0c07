/*
 * Builds the paths and the version text of an update tree, and finds the versions present by
 * scanning its update folder. The path functions only join names and do not look at the disk.
 */
#include "tools/publish/site/site_layout.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace vellumtide::publish {

std::filesystem::path VersionFolder(const std::filesystem::path& site,
                                    std::int32_t version) {
  return site / kUpdateFolderName / std::to_string(version);
}

std::string PackedFileRelativePath(const std::string& listName) {
  std::string path = listName + kPackedFileSuffix;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::vector<std::int32_t> PublishedVersions(const std::filesystem::path& site) {
  std::vector<std::int32_t> versions;
  std::error_code ec;
  // Errors end the scan instead of throwing: with no update folder the result is empty.
  for (std::filesystem::directory_iterator it(site / kUpdateFolderName, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::int64_t number = 0;
    const auto [ptr, err] =
        std::from_chars(name.data(), name.data() + name.size(), number);
    // Only the plain spelling counts: "007" parses as 7, whose text is "7", so that folder is
    // passed over.
    if (err != std::errc() || ptr != name.data() + name.size() || number <= 0 ||
        number > INT32_MAX || std::to_string(number) != name) {
      continue;
    }
    // Kept apart from ec, which would end the loop if the test of one entry failed.
    std::error_code listEc;
    if (std::filesystem::is_regular_file(it->path() / kFileListName, listEc)) {
      versions.push_back(static_cast<std::int32_t>(number));
    }
  }
  std::sort(versions.begin(), versions.end());
  return versions;
}

std::string VersionAnswer(std::int32_t version) {
  return std::to_string(version) + ";";
}

}  // namespace vellumtide::publish
