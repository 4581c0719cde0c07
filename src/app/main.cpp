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
  SetProgramArgs(argc, argv);
  const bool terminal = TerminalFrontEndWanted();
  // Without a display the error box is the default one: standard error.
  if (!terminal) SetMessageBoxHook(QtMessageBox);
  ProgramModules modules;
  return RunEntry(ProgramArgs(), OwnExecutablePath(), [&] {
    return terminal ? RunUpdateTerminal() : RunUpdateWindow(argc, argv);
  });
}
