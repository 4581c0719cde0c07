// vellumtide-updater.exe: the updater window, or the installer when started
// as "InstallUpdate.exe" or with -INSTALL.
#include "engine/update_settings.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "lib/timer_resolution.h"
#include "platform/frontend/window_win32.h"
#include "programs/updater/entry.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "programs/updater/test_build_settings.h"

int main(int argc, char** argv) {
  // 1 ms pauses and 10 ms ticks, from the version request to the last
  // download.
  const vellumtide::TimerResolution resolution;
  vellumtide::SetProgramArgs(argc, argv);
  vellumtide::SetMessageBoxHook(vellumtide::Win32MessageBox);
  vellumtide::ProgramModules modules;
  const vellumtide::UpdateSettings settings =
      vellumtide::TestBuildSettings(vellumtide::BuiltUpdateSettings());
  vellumtide::SystemUpdateEnv env = vellumtide::RealUpdateEnv(
      modules.requests(),
      settings.lineRate ? modules.StartTransfers() : nullptr);
  return vellumtide::RunEntry(vellumtide::ProgramArgs(),
                              vellumtide::OwnExecutablePath(), settings, env,
                              [&](const vellumtide::UpdateSettings& run) {
                                return vellumtide::RunUpdateWindow(run, env);
                              });
}
