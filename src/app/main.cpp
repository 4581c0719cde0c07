// vellumtide-updater: the updater window (on a terminal when there is no
// display), or the installer when started as "InstallUpdate.exe" or with
// -INSTALL.
#include "app/entry.h"
#include "app/program_modules.h"
#include "app/update_state.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "platform/frontend/terminal_tty.h"
#include "platform/frontend/window_qt.h"

int main(int argc, char** argv) {
#ifdef VELLUMTIDE_TEST_UPDATE_KEY
  // The tests' second updater, with the key of their throw-away pair.
  vellumtide::UpdateKey = VELLUMTIDE_TEST_UPDATE_KEY;
#endif
#ifdef VELLUMTIDE_TEST_UPDATE_HOST
  // The tests' updater for an https:// update host.
  vellumtide::UpdateHost = VELLUMTIDE_TEST_UPDATE_HOST;
#endif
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
