// vellumtide-updater.exe: the updater window, or the installer when started
// as "InstallUpdate.exe" or with -INSTALL.
#include "engine/update_settings.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "lib/timer_resolution.h"
#include "platform/frontend/window_win32.h"
#include "programs/updater/entry.h"
#include "programs/updater/program_modules.h"

int main(int argc, char** argv) {
  // 1 ms pauses and 10 ms ticks, from the version request to the last
  // download.
  const vellumtide::TimerResolution resolution;
  vellumtide::SetProgramArgs(argc, argv);
  vellumtide::SetMessageBoxHook(vellumtide::Win32MessageBox);
  vellumtide::ProgramModules modules;
  vellumtide::UpdateSettings settings = vellumtide::BuiltUpdateSettings();
#ifdef VELLUMTIDE_TEST_UPDATE_KEY
  // The tests' second updater, with the key of their throw-away pair.
  settings.UpdateKey = VELLUMTIDE_TEST_UPDATE_KEY;
#endif
#ifdef VELLUMTIDE_TEST_CHECK_CACHE
  // The tests' updater that checks through the check cache.
  settings.checkCache = true;
#endif
  return vellumtide::RunEntry(
      vellumtide::ProgramArgs(), vellumtide::OwnExecutablePath(), settings,
      modules.requests(), [&](const vellumtide::UpdateSettings& run) {
        return vellumtide::RunUpdateWindow(run, modules.requests());
      });
}
