// Install mode: moves a staged tree over the folder of the running program
// and starts the game.
#pragma once

#include <string>
#include <vector>

namespace vellumtide {

// Installs from sourceFolder into the running program's folder and starts
// the game. A source folder that fails its checks moves nothing; it, and
// files that could not be written, are logged and told to the player (error
// box, or standard error without a display) before the game starts as it
// is. desktopEnv: "NAME=value" words after the folder on the command line,
// the player's desktop session for a game started from under pkexec.
// updateKey: the key the program was built with (64 hex digits), or empty;
// what is installed of the folder follows TStagedManifest, and a complete
// install of a signed version is recorded beside the game.
void InstallFromFolder(const std::string& sourceFolder,
                       const std::vector<std::string>& desktopEnv = {},
                       const std::string& updateKey = "");
// True when every file of the tree was copied without an error.
bool MoveFolderTree(const std::string& source, const std::string& target);

}  // namespace vellumtide
