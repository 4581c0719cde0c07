// The files of a version in SITE that push sends, each checked against the
// list that names it and digested, and the version that getversion names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumtide::publish {

struct LocalFile {
  std::string rel;  // in the version folder, "/" between folders
  std::int64_t size = 0;
  std::string md5;  // lower-case hex, as rclone gives it
};

// The version a getversion body names ("N;"); 0 when it names none.
std::int32_t AnsweredVersion(const std::string& answer);

// The files of version in folder (SITE/update/<version>): the packed files
// and patches, then the patch list and its signature, the list and its
// signature. Raises EPublishError when the version is not packed there or
// a file is missing or not the size its list states.
std::vector<LocalFile> LocalFiles(const std::filesystem::path& folder,
                                  std::int32_t version);

// The patch list and its signature.
bool IsPatchMeta(const LocalFile& f);
// Those, the list and its signature: the files that name others.
bool IsMeta(const LocalFile& f);

}  // namespace vellumtide::publish
