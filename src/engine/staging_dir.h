// The per-user staging folder where downloads wait for the installer.
// One implementation per platform (staging_dir_*.cpp).
#pragma once

#include <string>

namespace vellumtide {

// Windows: %TEMP% as it is, followed by "\VellumtideUpdate". POSIX: $TEMP,
// else $XDG_CACHE_HOME, else $HOME/.cache, followed by "/VellumtideUpdate".
std::string StagingDirPath();

// True when something (a folder, a file, a link, even a dangling one) has the
// name dir.
bool StagingDirExists(const std::string& dir);
// Windows: creates the one folder level (its parent must exist). POSIX:
// creates dir with mode 0700, and its missing parent folders with the same
// mode. The outcome is left to CheckStagingDir.
void CreateStagingDir(const std::string& dir);
// Raises Exception unless dir is a real folder, not a link (POSIX: also
// owned by this user and not writable by group or others); otherwise another
// user could plant files that the installer would copy into the game. POSIX:
// a folder that others can only read or enter is made mode 0700 (logged), as
// the installer takes no other.
void CheckStagingDir(const std::string& dir);

}  // namespace vellumtide
