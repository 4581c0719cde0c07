// The update cycle through the real window: the engine and its Qt window in
// this process (offscreen), everything else real: the versions published
// and served by vellumtide-publish, the button clicked with QTest, and the
// built updater as "InstallUpdate.exe" installing version 2 and starting the
// game.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "platform/frontend/window_qt.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Takes a game folder from version 1 to 2 with the window inside the test process, then checks the
// files and logs left on disk. The server starts first because its address goes into both the
// installed game and the settings. Environment and working directory are set before the
// application and window exist. After the click the work moves to other processes, so the test
// follows it by a child's exit and then by a file the game writes. This limit, in milliseconds,
// applies to each Qt wait separately.
constexpr int kWaitMs = 30000;

TEST(UpdateCycleQtTest, ClickingUpdateInTheWindowInstallsVersion2) {
  TempDir dir;
  const fs::path game = dir / "game";
  const fs::path temp = dir / "temp";
  const fs::path site = dir / "site";
  fs::create_directories(game);
  fs::create_directories(temp);
  fs::create_directories(site);
  const SampleVersions versions = MakeSampleVersions(dir.path(), true);
  PublishVersions(versions, site);
  PublishServeProcess serve(site, dir / "reports", 0);
  InstallGame(versions.v1, game, serve.hostPort());

  ScopedEnv tempEnv("TEMP", temp.string());
  // Must precede the QApplication, which picks its platform plugin while it is constructed.
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  WorkingDirScope cwd(game);
  ProgramModules modules;
  UpdateSettings settings = BuiltUpdateSettings();
  // Replaces the host fixed at build time, so the engine in this process downloads from the server
  // started above.
  settings.UpdateHost = serve.hostPort();
  settings.targetVersion = 2;
  int argc = 1;
  char name[] = "e2e_cycle_qt_test";
  // QApplication keeps referring to argc and argv, so both are locals declared before it and
  // outlive it.
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));
  // The label is the sign that the downloads are finished; a click under an earlier label would
  // not start the installation.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window.btn()->text() == QStringLiteral("Update"); },
      kWaitMs));
  QTest::mouseClick(window.btn(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());

  // The installer is this process's child; the game is the last thing it
  // starts.
  int status = 0;
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return ReadTestFile(game / kStartedFile) == "2\n"; }, kWaitMs));

  // The one expected difference is the new installer, which waits under its .NEW name. That name
  // is on the ignore list, so its content is compared separately below.
  EXPECT_EQ(TreeDifferences(versions.v2, game,
                            {"server.txt", "GameUpdate.log", "updating.log",
                             "InstallUpdate.exe", kStartedFile,
                             std::string(kNewInstaller) + ".NEW"}),
            std::vector<std::string>{std::string("missing: ") + kNewInstaller});
  EXPECT_EQ(ReadTestFile(game / (std::string(kNewInstaller) + ".NEW")),
            ReadTestFile(versions.v2 / kNewInstaller));
  const std::vector<std::string> install = LogTexts(game / "GameUpdate.log");
  ASSERT_FALSE(install.empty());
  EXPECT_EQ(install.front(),
            "Installing update from " + (temp / "VellumtideUpdate").string());
  EXPECT_EQ(install.back(), "Launching vellumtide...");
  const std::vector<std::string> log = LogTexts(game / "updating.log");
  const auto running =
      std::find(log.begin(), log.end(), "Running InstallUpdate.exe");
  // Both checks must come before running[1] is read: the first makes running + 1 valid, the second
  // makes sure a line follows.
  ASSERT_NE(running, log.end());
  ASSERT_NE(running + 1, log.end());
  EXPECT_EQ(running[1], "Exit");
}

}  // namespace
}  // namespace vellumtide
