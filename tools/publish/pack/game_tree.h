// The files of a game folder as list names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/unique_fd.h"

namespace vellumtide::publish {

// Which file the walk saw; a hard link to it is the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct GameFile {
  std::string name;            // relative, "\" between folders
  std::filesystem::path path;  // the file to read (absolute, links resolved)
  std::int64_t size = 0;
  FileId id;
};

// Every regular file under folder, sorted by name (byte order). Symbolic
// links are followed when their target lies inside folder. Raises
// EPublishError for a link that leaves the folder or dangles, a link loop,
// anything that is neither a file nor a folder, a name holding "\", a file
// of 2^28 bytes or more, and a folder that cannot be read.
std::vector<GameFile> ListGameFiles(const std::filesystem::path& folder);

// Opens the walked file at path for reading, following no symbolic link on
// the way (path is absolute and was free of links when walked), and checks
// that it is still the regular file id. Raises EPublishError otherwise: a
// file swapped for a link or another file after the walk is never read.
UniqueFd OpenWalkedFile(const std::filesystem::path& path, FileId id);

}  // namespace vellumtide::publish
