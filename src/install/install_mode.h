// Install mode: moves a staged tree over the game folder it is given and
// starts the game. It reads no working folder or own path of its own: the
// caller hands it the target (InstallTarget).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumtide {

// Where install mode writes, and what it must never cut off.
struct InstallTarget {
  std::string folder;      // the game folder
  std::string ownProgram;  // the running installer's file; "" for none
  std::string logFile;     // its log ("GameUpdate.log"); "" for none
  // Seconds since the epoch (a signature's expiry is checked against it).
  std::int64_t nowSeconds = 0;

  // The installer at ownPath installs into its own folder, logging to
  // GameUpdate.log (in the working folder, as the game has it), at the
  // system clock's time.
  static InstallTarget Of(const std::string& ownPath);
};

// Installs from sourceFolder into target.folder and starts the game. A source
// folder that fails its checks moves nothing; it, and files that could not be
// written, are logged and told to the player (error box, or standard error
// without a display) before the game starts as it is. desktopEnv: "NAME=value"
// words after the folder on the command line, the player's desktop session for
// a game started from under pkexec. updateKey: the key the program was built
// with (64 hex digits), or empty; updateRoot: the first root of trust it
// was built with, or empty. What is installed of the folder follows
// TStagedManifest, and a complete install of a signed version is recorded
// beside the game (under a root with the key that signed it, and the roots
// taken kept beside it).
void InstallFromFolder(const std::string& sourceFolder,
                       const InstallTarget& target,
                       const std::vector<std::string>& desktopEnv = {},
                       const std::string& updateKey = "",
                       const std::string& updateRoot = "");
// True when every file of the tree was copied without an error. ownProgram:
// a file that is never replaced or deleted (a successor goes beside it as
// ".NEW"); "" for none.
bool MoveFolderTree(const std::string& source, const std::string& target,
                    const std::string& ownProgram = "");

}  // namespace vellumtide
