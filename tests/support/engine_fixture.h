// What the update engine's tests share: a view that records what it was
// told, update trees on disk, and a fixture with a game folder as working
// folder, TEMP pointing at a folder of its own and a loopback update host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/main_form.h"
#include "engine/update_env.h"
#include "engine/update_run.h"
#include "engine/update_settings.h"
#include "engine/update_view.h"
#include "listing/patch_list.h"
#include "net/http_requests.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "tools/publish/site/file_list.h"

namespace vellumtide {

class RecordingView : public TUpdateView {
 public:
  void SetLabel(const std::string& text) override { labels.push_back(text); }
  void SetProgress(int percent) override { progress.push_back(percent); }
  void SetButtonCaption(const std::string& caption) override {
    captions.push_back(caption);
  }
  void Close() override { ++closes; }

  std::string label() const { return labels.empty() ? "" : labels.back(); }
  std::string caption() const {
    return captions.empty() ? "Cancel" : captions.back();
  }

  std::vector<std::string> labels;
  std::vector<int> progress;
  std::vector<std::string> captions;
  int closes = 0;
};

// A view that shows nothing and keeps nothing: for long runs.
class NullView : public TUpdateView {
 public:
  void SetLabel(const std::string&) override {}
  void SetProgress(int) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}
};

// One file of a game as a list names it ("\" between folders).
struct SampleFile {
  std::string name;
  std::string content;
};

// count small files with distinct contents, some of them in sub-folders.
std::vector<SampleFile> SampleGame(int count);
// The list entry of a file in the packed form PackFile gives.
publish::FileListEntry ListEntry(const SampleFile& file);
// The list of files as the publishing tool writes it.
std::string ListText(const std::vector<SampleFile>& files);
// The list name as a path below a folder.
std::filesystem::path NativePath(const std::filesystem::path& root,
                                 const std::string& name);

// Publishes files as version `version` below root: the packed files at
// update/<version>/<path>_ and the list at update/<version>/filelist.
void PublishVersion(const std::filesystem::path& root, int version,
                    const std::vector<SampleFile>& files);
// Writes the files into a game folder.
void WriteGame(const std::filesystem::path& root,
               const std::vector<SampleFile>& files);

// The patch list's entry of a patch of name from version fromVersion, made
// from `from` to `to`.
PatchEntry PatchEntryOf(const std::string& name, std::int32_t fromVersion,
                        const std::string& from, const std::string& patch,
                        const std::string& to);

// True once the request has ended (done or failed) and waits to be
// collected.
bool RequestEnded(RequestService& requests, std::int32_t id);
// True when no request is under way (started or receiving).
bool NoRequestUnderWay(RequestService& requests);

class EngineTest : public ::testing::Test {
 protected:
  static constexpr int kVersion = 57;

  EngineTest();
  ~EngineTest() override;

  // The settings the fixture's run starts with: the loopback host, kVersion,
  // the staging folder under the fixture's TEMP.
  UpdateSettings Settings() const;
  // Replaces the form with a fresh one for settings and the surroundings
  // as they are now (before its first tick: the window's activation
  // stays).
  void RebuildForm(const UpdateSettings& settings);
  UpdateRun& run() { return form_->run(); }
  TRunState& state() { return form_->run().state(); }
  TFileTable& table() { return form_->run().table(); }
  RequestService& requests() { return modules_.requests(); }
  bool RequestEnded(std::int32_t id) {
    return vellumtide::RequestEnded(requests(), id);
  }

  // Runs timer ticks until done() holds (checked after every tick), at most
  // for `limit`. True when done() held.
  bool TickUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Ticks until the stage is one of the resting ones (6 or -1).
  bool RunToRest();

  std::string Log() const;
  std::filesystem::path StagingPath() const;
  // The POSTs to /updatefailed the host has received so far.
  std::vector<RecordedRequest> Reports() const;
  // The reports once the host has received count of them; those it has
  // after the time-out.
  std::vector<RecordedRequest> WaitForReports(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The GETs the host has received so far, as paths.
  std::vector<std::string> GetPaths() const;
  // Publishes files as kVersion and serves them.
  void Serve(const std::vector<SampleFile>& files);

  TempDir game_;
  TempDir temp_;
  TempDir site_;
  // Stops after the modules: their shutdown closes the kept-alive
  // connections that the server would otherwise wait for.
  TestServer server_;
  ProgramModules modules_;
  WorkingDirScope workingDir_{game_.path()};
  ScopedEnv tempEnv_{"TEMP", temp_.str()};
  // The program's own surroundings, as RebuildForm found them: the game
  // folder is the working folder, the staging folder below TEMP.
  std::optional<SystemUpdateEnv> env_;
  RecordingView view_;
  std::unique_ptr<TMainForm> form_;
};

}  // namespace vellumtide
