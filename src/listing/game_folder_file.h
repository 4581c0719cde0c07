// Small files that the installer keeps beside the game for itself, read only
// when nobody but those who could change the game could have written them.
// One implementation per platform (game_folder_file_posix.cpp,
// game_folder_file_win32.cpp). Never raise.
#pragma once

#include <cstddef>
#include <string>

namespace vellumtide {

struct TGameFolderRead {
  bool missing = false;  // nothing has the name
  // "" when content holds the file, otherwise why it was not read, as a
  // phrase ("it is a symbolic link", "it belongs to another user", "it is
  // writable by other users", "it is not a regular file", "it is larger than
  // N bytes", "it cannot be read: <system text>"); also set when missing.
  std::string refusal;
  std::string content;
};

// Reads folder/name, at most limit bytes, without following a link at name.
// POSIX: refused unless owned by the folder's owner, this process's user or
// root, and writable by none of group and others. Windows: refused when it
// is a link (reparse point) or no regular file; who may write it is left to
// the game folder's access list, as for the game's own files.
TGameFolderRead ReadGameFolderFile(const std::string& folder,
                                   const std::string& name, std::size_t limit);

}  // namespace vellumtide
