// Reading back what a published packed file holds, checked against its list
// entry: for verify, and for patches made from an earlier version's files.
#pragma once

#include <filesystem>
#include <string>

#include "tools/publish/site/file_list.h"

namespace vellumtide::publish {

// The content of packed (a whole packed file); name is for messages. Raises
// EPublishError when it is not a packed file whose stream gives what its
// header states.
std::string UnpackPacked(const std::string& packed, const std::string& name);

// The content of entry's packed file in folder (a version folder): it has
// the listed packed size and unpacks to the listed size and list hash.
// Raises EPublishError naming the entry and the first fault.
std::string ReadListedContent(const std::filesystem::path& folder,
                              const FileListEntry& entry);

}  // namespace vellumtide::publish
