// vellumtide-updater: the updater window (on a terminal when there is no
// display), or the installer when started as "InstallUpdate.exe" or with
// -INSTALL.
#include "engine/update_settings.h"
#include "lib/exceptions.h"
#include "lib/platform_lib.h"
#include "platform/frontend/terminal_tty.h"
#include "platform/frontend/window_qt.h"
#include "programs/updater/entry.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "programs/updater/test_build_settings.h"
#ifdef VELLUMTIDE_TEST_CA_FILE
#include "platform/transport/inet_curl_test_ca.h"
#endif

int main(int argc, char** argv) {
  vellumtide::SetProgramArgs(argc, argv);
  const bool terminal = vellumtide::TerminalFrontEndWanted();
  // Without a display the error box is the default one: standard error.
  if (!terminal) vellumtide::SetMessageBoxHook(vellumtide::QtMessageBox);
  vellumtide::ProgramModules modules;
  const vellumtide::UpdateSettings settings =
      vellumtide::TestBuildSettings(vellumtide::BuiltUpdateSettings());
#ifdef VELLUMTIDE_TEST_CA_FILE
  // The tests' https updater trusts their certificate authority.
  vellumtide::InetTrustCaFileForTest(VELLUMTIDE_TEST_CA_FILE);
#endif
  vellumtide::SystemUpdateEnv env = vellumtide::RealUpdateEnv(
      modules.requests(),
      settings.lineRate ? modules.StartTransfers() : nullptr);
  return vellumtide::RunEntry(
      vellumtide::ProgramArgs(), vellumtide::OwnExecutablePath(), settings, env,
      [&](const vellumtide::UpdateSettings& run) {
        return terminal ? vellumtide::RunUpdateTerminal(run, env)
                        : vellumtide::RunUpdateWindow(argc, argv, run, env);
      });
}
