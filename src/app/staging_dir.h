// The per-user staging folder where downloads wait for the installer.
#pragma once

#include <string>

// $TEMP, else $XDG_CACHE_HOME, else $HOME/.cache, followed by
// "/VellumtideUpdate".
std::string StagingDirPath();
