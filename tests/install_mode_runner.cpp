// Install mode as the program runs it, for tests that need the installer to
// live in a game folder of their own: install_mode_runner <source folder>.
#include "app/install_mode.h"
#include "lib/library.h"

int main(int argc, char** argv) {
  vellumtide::ServiceLibStart();
  vellumtide::InstallFromFolder(argc > 1 ? argv[1] : "");
  vellumtide::ServiceLibShutdown();
  return 0;
}
