// Update runs as objects: two runs with settings of their own in one process,
// each against its own loopback host, neither seeing the other's state.
#include "engine/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/main_form.h"
#include "engine/update_env.h"
#include "engine/update_settings.h"
#include "format/update_format.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/engine_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// One side of the test: a host serving one version, a staging folder, a
// view, and the form whose run uses them.
struct Side {
  Side(int version, const std::vector<SampleFile>& files) {
    PublishVersion(site.path(), version, files);
    server.ServeFolder(site.path(), "/");
  }

  UpdateSettings Settings(int version) const {
    UpdateSettings settings = BuiltUpdateSettings();
    settings.UpdateHost = server.hostPort();
    settings.targetVersion = version;
    return settings;
  }
  std::string StagingRoot() const {
    return (staging.path() / "VellumtideUpdate").string();
  }

  TempDir site;
  TempDir staging;
  TestServer server;
  RecordingView view;
};

TEST(UpdateRunTest, TwoRunsWithTheirOwnSettingsRunSideBySide) {
  TempDir game;
  WorkingDirScope cwd(game.path());
  // The same game at two versions: a differs in its first ten files.
  const std::vector<SampleFile> filesA = [] {
    auto files = SampleGame(110);
    for (int i = 0; i < 10; ++i) files[i].content += "only in version 3\n";
    return files;
  }();
  const std::vector<SampleFile> filesB = SampleGame(120);
  WriteGame(game.path(), SampleGame(100));

  Side a(3, filesA);
  Side b(8, filesB);
  // After the servers: shutting down closes the connections they wait for.
  ProgramModules modules;
  SystemUpdateEnv envA(game.str(), a.StagingRoot(), kRunLogName,
                       modules.requests());
  SystemUpdateEnv envB(game.str(), b.StagingRoot(), kRunLogName,
                       modules.requests());
  TMainForm formA(a.view, a.Settings(3), envA);
  TMainForm formB(b.view, b.Settings(8), envB);
  formA.Activate();

  const auto resting = [](const TMainForm& form) {
    const TUpdateStage stage = form.run().state().updateState;
    return stage == TUpdateStage::kAwaitingUpdate ||
           stage == TUpdateStage::kFailed;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(resting(formA) && resting(formB)) &&
         std::chrono::steady_clock::now() < deadline) {
    formA.Tick();
    formB.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const struct {
    const char* what;
    Side& side;
    TMainForm& form;
    int version;
    const std::vector<SampleFile>& files;
    std::int32_t downloads;
  } cases[] = {
      {"a", a, formA, 3, filesA, 20},  // ten changed, ten missing
      {"b", b, formB, 8, filesB, 20},  // twenty missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UpdateRun& run = c.form.run();
    EXPECT_EQ(run.state().updateState, TUpdateStage::kAwaitingUpdate);
    EXPECT_EQ(run.state().updateVersion, c.version);
    EXPECT_EQ(run.state().stagingDir, run.env().StagingRoot());
    EXPECT_EQ(run.table().fileCount, static_cast<std::int32_t>(c.files.size()));
    EXPECT_EQ(run.table().downloadCount, c.downloads);
    EXPECT_EQ(c.side.view.labels.front(),
              "Connecting " + c.side.server.hostPort() + "...");
    // Every request went to this side's host, for this side's version.
    const std::string folder = "/update/" + std::to_string(c.version) + "/";
    for (const RecordedRequest& r : c.side.server.Requests()) {
      EXPECT_EQ(r.path.rfind(folder, 0), 0u) << r.path;
    }
    EXPECT_EQ(c.side.server.RequestCount(),
              static_cast<std::size_t>(c.downloads) + 1);
    // What differs from the game is staged in this side's folder, whole.
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const fs::path staged =
          NativePath(run.env().StagingRoot(), c.files[i].name);
      const bool differs = i >= 100 || (c.version == 3 && i < 10);
      EXPECT_EQ(fs::exists(staged), differs) << staged;
      if (differs) {
        EXPECT_EQ(ReadTestFile(staged), c.files[i].content);
      }
    }
  }
}

}  // namespace
}  // namespace vellumtide
