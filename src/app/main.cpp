// vellumtide-updater: the updater window (on a terminal when there is no
// display), or the installer when started as "InstallUpdate.exe" or with
// -INSTALL.
#include "app/entry.h"
#include "app/program_modules.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "platform/frontend/terminal_tty.h"
#include "platform/frontend/window_qt.h"

int main(int argc, char** argv) {
  vellumtide::SetProgramArgs(argc, argv);
  const bool terminal = vellumtide::TerminalFrontEndWanted();
  // Without a display the error box is the default one: standard error.
  if (!terminal) vellumtide::SetMessageBoxHook(vellumtide::QtMessageBox);
  vellumtide::ProgramModules modules;
  return vellumtide::RunEntry(
      vellumtide::ProgramArgs(), vellumtide::OwnExecutablePath(), [&] {
        return terminal ? vellumtide::RunUpdateTerminal()
                        : vellumtide::RunUpdateWindow(argc, argv);
      });
}
