// Install mode: moves a staged tree over the folder of the running program
// and starts the game.
#pragma once

#include <string>

void InstallFromFolder(const std::string& sourceFolder);
// True when every file of the tree was copied without an error.
bool MoveFolderTree(const std::string& source, const std::string& target);
