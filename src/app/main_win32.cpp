// vellumtide-updater.exe: the updater window, or the installer when started
// as "InstallUpdate.exe" or with -INSTALL.
#include "app/entry.h"
#include "app/program_modules.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "platform/frontend/window_win32.h"

int main(int argc, char** argv) {
  vellumtide::SetProgramArgs(argc, argv);
  vellumtide::SetMessageBoxHook(vellumtide::Win32MessageBox);
  vellumtide::ProgramModules modules;
  return vellumtide::RunEntry(vellumtide::ProgramArgs(),
                              vellumtide::OwnExecutablePath(),
                              [] { return vellumtide::RunUpdateWindow(); });
}
