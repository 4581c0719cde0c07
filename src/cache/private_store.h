// Files that only the current user may have written: the folder they live
// in, reading one without trusting it, and replacing one whole. Implemented
// per platform in this folder: private_store_posix.cpp,
// private_store_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/file_identity.h"

namespace vellumtide {

// The user's own folder for caches: POSIX $XDG_CACHE_HOME when it is an
// absolute path, else $HOME/.cache; Windows %LOCALAPPDATA%. Empty when the
// environment names none. Never raises.
std::string UserCacheBase();

// Creates folder for this user only when it is missing (POSIX: also its
// missing parents, mode 0700; Windows: a protected access list that grants
// only this user, inherited by what it will hold). Then "" when folder is a
// real folder (no link) owned by this user and writable by nobody else,
// otherwise why it cannot be used, as a phrase ("its folder is writable by
// other users"). Never raises.
std::string PreparePrivateFolder(const std::string& folder);

struct PrivateFileRead {
  // At most the limit asked for.
  std::string content;
  // The file's last modification, in nanoseconds since 1970 UTC.
  std::int64_t writeTime = 0;
  // "" when content holds what was read, otherwise why nothing was, as a
  // phrase: "it does not exist", "it is a symbolic link", "it belongs to
  // another user", "it is writable by other users", "it is not a regular
  // file", "it cannot be read: <system text>".
  std::string refusal;
};
// Reads up to limit bytes of path, without following a link at its last
// component, unless it is something another user could have written:
// owned by someone else, writable by group or others (Windows: an access
// list that lets anyone but this user, SYSTEM or the administrators write
// it), or no regular file. Never raises.
PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t limit);

// How many bytes to read of a file of identity's size: one more than its
// size, so that a file that grew meanwhile shows, and never above limit.
inline std::size_t ReadSize(const FileIdentity& identity, std::size_t limit) {
  const auto size = static_cast<std::uint64_t>(identity.size);
  return size < limit ? static_cast<std::size_t>(size) + 1 : limit;
}

// Writes content to a fresh file beside path that only this user can read
// and write, then renames it over path, so that a reader sees the old file
// or the new one, never a mix. "" on success, otherwise why not as a phrase;
// the fresh file is removed then. Never raises.
std::string ReplacePrivateFile(const std::string& path,
                               const std::string& content);

}  // namespace vellumtide
