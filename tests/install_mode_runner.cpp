// Install mode as the program runs it, for tests that need the installer to
// live in a game folder of their own:
// install_mode_runner <source folder> [NAME=value...].
#include <string>
#include <vector>

#include "install/install_mode.h"
#include "lib/library.h"
#include "lib/platform_lib.h"

int main(int argc, char** argv) {
  vellumtide::ServiceLibStart();
  const std::vector<std::string> desktopEnv(argv + (argc > 2 ? 2 : argc),
                                            argv + argc);
  vellumtide::InstallFromFolder(
      argc > 1 ? argv[1] : "",
      vellumtide::InstallTarget::Of(vellumtide::OwnExecutablePath()),
      desktopEnv);
  vellumtide::ServiceLibShutdown();
  return 0;
}
