// The files of a game folder as list names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumtide::publish {

struct GameFile {
  std::string name;            // relative, "\" between folders
  std::filesystem::path path;  // the file to read (links resolved)
  std::int64_t size = 0;
};

// Every regular file under folder, sorted by name (byte order). Symbolic
// links are followed when their target lies inside folder. Raises
// EPublishError for a link that leaves the folder or dangles, a link loop,
// anything that is neither a file nor a folder, a name holding "\", a file
// of 2^28 bytes or more, and a folder that cannot be read.
std::vector<GameFile> ListGameFiles(const std::filesystem::path& folder);

}  // namespace vellumtide::publish
