// Install mode: moves a staged tree over the folder of the running program
// and starts the game.
#pragma once

#include <string>

namespace vellumtide {

void InstallFromFolder(const std::string& sourceFolder);
// True when every file of the tree was copied without an error.
bool MoveFolderTree(const std::string& source, const std::string& target);

// True when path names the installer, whose file install mode never
// replaces: its successor is written beside it with ".NEW" appended.
bool NamesInstaller(const std::string& path);

}  // namespace vellumtide
