// The stage machine driven tick by tick against a loopback update host.
#include "engine/main_form.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "engine/file_list.h"
#include "engine/update_state.h"
#include "lib/platform_lib.h"
#include "programs/updater/entry.h"
#include "support/engine_fixture.h"
#include "support/label_texts.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/test_mounts.h"
#include "support/wait_until.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {

using publish::PackedFileRelativePath;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text after the reason and CR LF of a report.
std::string ReportTail(const RecordedRequest& report,
                       const std::string& reason) {
  // rfind with position 0 only tests the start of the body. The 2 added below skips the CR LF
  // after the reason.
  EXPECT_EQ(report.body.rfind(reason + "\r\n", 0), 0u) << report.body;
  return report.body.substr(reason.size() + 2);
}

class MainFormTest : public EngineTest {};

TEST_F(MainFormTest, NothingDiffersEndsReadyWithoutDownloads) {
  const auto files = SampleGame(120);
  Serve(files);
  WriteGame(game_.path(), files);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  // The bar goes to 0 on connecting and to 10 once the list is processed. With 0 of 0 bytes to
  // fetch it goes straight to 100.
  EXPECT_EQ(view_.progress, (std::vector<int>{0, 10, 100}));
  ASSERT_GE(view_.labels.size(), 4u);
  EXPECT_EQ(view_.labels[0], "Connecting " + server_.hostPort() + "...");
  EXPECT_EQ(view_.labels[1], "Processing list of files...");
  EXPECT_EQ(view_.labels[2], "Downloading files: 0 of 0 (0b of 0b)");
  EXPECT_EQ(view_.label(), kComplete);
  EXPECT_EQ(view_.captions, std::vector<std::string>{"Update"});
  // The list is the only thing requested, since the game folder already matches it.
  EXPECT_EQ(GetPaths(), std::vector<std::string>{"/update/57/filelist"});
  EXPECT_TRUE(Reports().empty());

  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "Updating to version 57\r\n"));
  EXPECT_TRUE(Contains(log, "Temp dir: " + StagingPath().string() + "\r\n"));
  EXPECT_TRUE(Contains(log, "Creating " + StagingPath().string() + "\r\n"));
  EXPECT_TRUE(Contains(log, "Created\r\n"));
  EXPECT_TRUE(Contains(log, "STAGE 3: 120 / 120   0 / 0\r\n"));
  EXPECT_TRUE(Contains(log, "All downloaded!\r\n"));

  // Later ticks do nothing.
  const auto labels = view_.labels.size();
  // The awaiting stage is a resting one: ticks neither repaint the label nor move the stage until
  // the button is pressed.
  for (int i = 0; i < 5; ++i) form_->Tick();
  EXPECT_EQ(view_.labels.size(), labels);
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
}

// A positive target wins over the argument. Zero or a negative one gives way to the first
// argument, and a missing or non-numeric argument yields 0, which is still requested as version 0.
TEST_F(MainFormTest, VersionFallsBackToTheFirstArgument) {
  struct Case {
    std::int32_t target;
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {0, {"77"}, "/update/77/filelist"},
      {0, {}, "/update/0/filelist"},
      {0, {"x"}, "/update/0/filelist"},
      {-3, {"123456"}, "/update/123456/filelist"},
      {57, {"77"}, "/update/57/filelist"},
  };
  for (const Case& c : cases) {
    UpdateSettings settings = Settings();
    settings.targetVersion = RunVersion(c.target, c.args);
    RebuildForm(settings);
    // The server keeps its requests across cases, so the old count is the index of this case's
    // first request.
    const std::size_t before = server_.RequestCount();
    // One tick from the start stage is enough to send the list request.
    form_->Tick();
    ASSERT_TRUE(server_.WaitForRequests(before + 1, 5s));
    EXPECT_EQ(server_.Requests()[before].path, c.path);
    ASSERT_TRUE(RunToRest());  // 404: the list is not there
  }
}

TEST_F(MainFormTest, UnreachableHostFailsWithoutReport) {
  std::string host;
  {
    // The server is destroyed at the end of this block, leaving an address where nothing listens.
    TestServer gone;
    host = gone.hostPort();
  }
  UpdateSettings settings = Settings();
  settings.UpdateHost = host;
  RebuildForm(settings);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
  EXPECT_EQ(view_.label(), "Update failed: can't connect http://" + host + "!");
  EXPECT_EQ(view_.caption(), "Retry");
  // The run fails before the list arrives, so the bar never gets past its starting 0.
  EXPECT_EQ(view_.progress, std::vector<int>{0});

  // Retry starts again at stage 0: bar at 0, the button keeps "Retry".
  form_->PressButton();
  // The button only resets the stage; the connecting label and the second 0 on the bar come with
  // the next tick.
  EXPECT_EQ(state().updateState, TUpdateStage::kStart);
  EXPECT_EQ(view_.closes, 0);
  form_->Tick();
  EXPECT_EQ(view_.progress, (std::vector<int>{0, 0}));
  EXPECT_EQ(view_.label(), "Connecting " + host + "...");
  EXPECT_EQ(view_.caption(), "Retry");
}

// A missing list gives the same message as an unreachable host. The report is sent for a list that
// arrived but cannot be used, not for one that never came.
TEST_F(MainFormTest, MissingListOnAReachableHostSendsNoReport) {
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(),
            "Update failed: can't connect http://" + server_.hostPort() + "!");
  // The list itself is request 1, so a second one within the wait would be a report.
  EXPECT_FALSE(server_.WaitForRequests(2, 300ms));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MainFormTest, UnusableListsFailWithServerErrorAndOneReport) {
  struct Case {
    const char* what;
    std::string list;
    bool wholeLog;  // the log is short enough to travel whole
  };
  const auto files = SampleGame(5001);
  std::string loneLf =
      ListText(std::vector<SampleFile>(files.begin(), files.begin() + 150));
  for (std::size_t p = loneLf.find("\r\n"); p != std::string::npos;
       p = loneLf.find("\r\n", p)) {
    // Erasing one character at p removes the CR and keeps the LF, so the text has no CR LF left to
    // split on.
    loneLf.erase(p, 1);
  }
  std::string trailing;
  for (int i = 0; i < 150; ++i) {
    // The closing semicolon adds an empty fifth field. With 150 lines the entry count is not what
    // makes this list unusable.
    trailing += "f" + std::to_string(i) + ";0123456789AB;20;8;\r\n";
  }
  // The counts sit just outside the accepted range: 99 entries are too few, while other tests run
  // with 100, and 5001 are too many.
  const Case cases[] = {
      {"99 entries",
       ListText(std::vector<SampleFile>(files.begin(), files.begin() + 99)),
       false},
      {"lone LF line ends", loneLf, true},
      {"five fields a line", trailing, true},
      {"5001 entries", ListText(files), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTestFile(site_ / "update/57/filelist", c.list);
    const std::size_t reportsBefore = Reports().size();
    // The previous case left the stage at failed, so it is set back by hand. Activate then starts
    // a fresh log, which keeps earlier cases out of this report.
    state().updateState = TUpdateStage::kStart;
    form_->Activate();
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(view_.label(), "Update failed: server error, please try later.");
    EXPECT_EQ(view_.caption(), "Retry");
    // The report goes out on its own time, so the test waits for it instead of reading the
    // requests at once.
    const auto reports = WaitForReports(reportsBefore + 1);
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    const std::string tail =
        ReportTail(reports.back(), "server error, please try later.");
    const std::string log = Log();
    if (c.wholeLog) {
      // A report carries at most 4000 bytes of the log. A short log is sent from its first line;
      // the comparison lets the log on disk be longer than what was sent.
      EXPECT_LE(tail.size(), 4000u);
      EXPECT_EQ(log.rfind(tail, 0), 0u) << "the log from its first line";
    } else {
      EXPECT_EQ(tail.size(), 4000u);
      // A longer log sends its last 4000 bytes, so the text is found past the start of the file
      // and may begin in the middle of a line.
      const std::size_t at = log.find(tail);
      ASSERT_NE(at, std::string::npos);
      EXPECT_GT(at, 0u);
      EXPECT_EQ(tail.substr(tail.size() - 2), "\r\n") << "last line whole";
    }
  }
}

// A studio whose update host is a bucket names a host of its own for the
// reports (path included, as the update host may have one): they go there
// and nowhere else.
TEST_F(MainFormTest, ReportsGoToTheReportHostWhenOneIsSet) {
  const auto files = SampleGame(100);
  Serve(files);
  // Replaces the list Serve wrote with one of 99 entries, so the run fails after the list has
  // arrived, where a report is due.
  WriteTestFile(
      site_ / "update/57/filelist",
      ListText(std::vector<SampleFile>(files.begin(), files.begin() + 99)));
  TestServer collector;
  UpdateSettings settings = Settings();
  settings.ReportHost = collector.hostPort() + "/collect";
  RebuildForm(settings);
  form_->Activate();

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), "Update failed: server error, please try later.");
  ASSERT_TRUE(collector.WaitForRequests(1, 10s));
  const std::vector<RecordedRequest> received = collector.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  // The fixed report name is appended to the configured path, so "/collect" stays in front of it.
  EXPECT_EQ(received[0].path, "/collect/updatefailed");
  ReportTail(received[0], "server error, please try later.");
  EXPECT_TRUE(Reports().empty()) << "nothing goes to the update host";
}

TEST_F(MainFormTest, RepeatedFailuresDoNotUseUpTheRequestTable) {
  const auto files = SampleGame(100);
  Serve(files);
  WriteGame(game_.path(), files);
  const std::string shortList =
      ListText(std::vector<SampleFile>(files.begin(), files.begin() + 99));
  const std::string goodList = ListText(files);
  // Atomic because the handler runs on a server thread, not on the one driving the form.
  std::atomic<int> served{0};
  server_.Get("/update/57/filelist", [&](const httplib::Request&,
                                         httplib::Response& res) {
    // The first 25 requests get the list that is one entry too short, and request 26 gets the good
    // one. Each failed run makes a list request and a report, so entries that were not given back
    // would pile up over 50 requests.
    res.set_content(++served <= 25 ? shortList : goodList, "text/plain");
  });

  int failures = 0;
  // The bound ends the loop after 26 failures, so a run that never recovers fails the count below
  // instead of looping forever.
  while (failures <= 25) {
    ASSERT_TRUE(RunToRest());
    if (state().updateState == TUpdateStage::kAwaitingUpdate) break;
    ++failures;
    form_->PressButton();
  }
  EXPECT_EQ(failures, 25);
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_EQ(view_.label(), kComplete);
  EXPECT_EQ(WaitForReports(25).size(), 25u);
}

TEST_F(MainFormTest, ReportGoesWithoutTheLogWhenItCannotBeRead) {
  WriteTestFile(site_ / "update/57/filelist", "a;b;c;d\r\n");
  // Stops after the list has arrived but before it is processed. The log can then be removed just
  // ahead of the tick that fails and builds the report.
  ASSERT_TRUE(TickUntil(
      [this] { return state().updateState == TUpdateStage::kListReceived; }));
  fs::remove(game_ / "updating.log");

  form_->Tick();
  EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
  EXPECT_EQ(view_.label(), "Update failed: server error, please try later.");
  EXPECT_EQ(view_.caption(), "Retry");
  // The two requests are the list and the report.
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The reason keeps its CR LF even when no log text follows.
  EXPECT_EQ(reports[0].body, "server error, please try later.\r\n");
}

TEST_F(MainFormTest, DownloadFailureThenRetrySucceeds) {
  const auto files = SampleGame(100);
  WriteGame(game_.path(), files);
  // Only entry 5 differs between the game folder and the published files, so exactly one download
  // decides the outcome.
  SampleFile changed = files[5];
  changed.content = "a newer version of this file";
  auto published = files;
  published[5] = changed;
  Serve(published);
  const std::string packedPath =
      "/update/57/" + PackedFileRelativePath(changed.name);
  // The leading slash is dropped because joining a path with an absolute one would discard site_.
  const std::string packed = ReadTestFile(site_ / packedPath.substr(1));
  std::atomic<int> served{0};
  server_.Get(packedPath, [&](const httplib::Request&, httplib::Response& res) {
    // The first request for the packed file fails and later ones get the real bytes, so the retry
    // meets a host that has recovered.
    if (++served == 1) {
      res.status = 500;
      return;
    }
    res.set_content(packed, "application/octet-stream");
  });

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), "Update failed: download error, please try later.");
  EXPECT_EQ(view_.caption(), "Retry");

  form_->PressButton();
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_EQ(view_.label(), kComplete);
  EXPECT_EQ(view_.caption(), "Update");
  // The staged file is compared with the plain content, so it must have been unpacked after the
  // download.
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), changed.name)),
            changed.content);
  EXPECT_EQ(view_.progress.back(), 100);
  // Each run starts its bar at 0.
  EXPECT_EQ(std::count(view_.progress.begin(), view_.progress.end(), 0), 2);
  // Just the first run reports; the successful retry adds nothing.
  EXPECT_EQ(WaitForReports(1).size(), 1u);
}

TEST_F(MainFormTest, EveryMissingFileIsDownloadedAndStaged) {
  const auto files = SampleGame(100);
  Serve(files);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_EQ(view_.progress[0], 0);
  EXPECT_EQ(view_.progress[1], 10);
  EXPECT_EQ(view_.progress.back(), 100);
  for (int p : view_.progress) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
  for (const SampleFile& f : files) {
    EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), f.name)), f.content);
  }
  // One request for the list and one for each of the 100 files, with none fetched twice.
  EXPECT_EQ(GetPaths().size(), 101u);
}

TEST_F(MainFormTest, ProgressRoundsHalvesToEven) {
  struct Case {
    std::int32_t stagedSize;
    std::int32_t runningSize;
    int progress;  // 10 + 90 * staged / (staged + running)
    std::string label;
  };
  // With 1 of 4 bytes staged the value is 10 + 22.5 = 32.5, which goes down to 32; with 3 of 4 it
  // is 77.5, which goes up to 78. Rounding halves up would give 33 for the first, and cutting off
  // would give 77 for the second. In the last case 1536 bytes show as 1.50K, counting 1024 to the
  // K.
  const Case cases[] = {
      {1, 3, 32, "Downloading files: 1 of 2 (1b of 4b)"},  // 32.5
      {3, 1, 78, "Downloading files: 1 of 2 (3b of 4b)"},  // 77.5
      {1, 1, 55, "Downloading files: 1 of 2 (1b of 2b)"},  // 55
      {1, 5, 25, "Downloading files: 1 of 2 (1b of 6b)"},  // 25
      {1536, 512, 78, "Downloading files: 1 of 2 (1.50K of 2.00K)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One entry staged, one whose download nobody collects.
    table().fileCount = 2;
    table().files[0] = {"a", c.stagedSize, 1, "", TFileState::Staged};
    table().files[1] = {"b", c.runningSize, 1, "", TFileState::Downloading};
    // The stage is set directly, without a list or a request, so the tick works only from the two
    // table entries. The second one never finishes, which keeps the stage at downloading.
    state().updateState = TUpdateStage::kDownloading;
    form_->Tick();
    EXPECT_EQ(state().updateState, TUpdateStage::kDownloading);
    EXPECT_EQ(view_.progress.back(), c.progress);
    EXPECT_EQ(view_.label(), c.label);
  }
}

// A folder others can write to, a link, a plain file or another user's folder ends the run. One
// that others can merely read or enter is tightened to 0700 and used.
TEST_F(MainFormTest, StagingFolderMustBePrivate) {
  enum Kind { kFresh, kExisting, kNested, kLink, kMode, kFile, kForeign };
  struct Case {
    const char* what;
    Kind kind;
    std::string fatal;  // "" when the run goes on
    // Read for the kMode cases only; the others fix their permissions in the switch below.
    fs::perms mode = fs::perms::owner_all;
  };
  using fs::perms;
  const Case cases[] = {
      {"fresh", kFresh, ""},
      {"existing", kExisting, ""},
      {"missing parents", kNested, ""},
      {"symbolic link", kLink, ": it is a symbolic link"},
      {"mode 0777", kMode, ": it is writable by other users", perms::all},
      {"mode 0770", kMode, ": it is writable by other users",
       perms::owner_all | perms::group_all},
      {"mode 0755", kMode, "",
       perms::owner_all | perms::group_read | perms::group_exec |
           perms::others_read | perms::others_exec},
      {"mode 0701", kMode, "", perms::owner_all | perms::others_exec},
      {"a file", kFile, ": it is not a folder"},
      {"another user's", kForeign, ": it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == kForeign && geteuid() != 0) continue;  // needs chown
    TempDir temp;
    TempDir elsewhere;
    fs::path base = temp.path();
    if (c.kind == kNested) base /= "cache/deeper";
    // Set before the form is rebuilt and ticked, because the run puts its staging folder under
    // TEMP.
    ScopedEnv env("TEMP", base.string());
    const fs::path dir = base / "VellumtideUpdate";
    switch (c.kind) {
      case kExisting:
        fs::create_directory(dir);
        // The umask shapes what create_directory makes, so the mode is set explicitly. A folder
        // left at 0755 would be logged as made private, which this case must not be.
        fs::permissions(dir, fs::perms::owner_all);
        break;
      case kLink:
        // The link leads to a real, empty folder, so the check at the end can tell whether
        // anything was written through it.
        fs::create_directory_symlink(elsewhere.path(), dir);
        break;
      case kMode:
        fs::create_directory(dir);
        // Set after creation, since the umask would strip the group and other write bits these
        // cases need.
        fs::permissions(dir, c.mode);
        break;
      case kFile:
        WriteTestFile(dir, "x");
        break;
      case kForeign:
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        break;
      default:
        break;
    }
    RebuildForm(Settings());
    form_->Activate();
    // A single tick covers the folder check and the list request, so the stage is now either list
    // requested or failed.
    form_->Tick();

    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "Temp dir: " + dir.string() + "\r\n"));
    // Creation is logged only where nothing stood before, and missing parent folders are made
    // along with it.
    const bool created = c.kind == kFresh || c.kind == kNested;
    EXPECT_EQ(Contains(log, "Creating " + dir.string() + "\r\n"), created);
    EXPECT_EQ(Contains(log, "Created\r\n"), created);
    // Made private where the installer would refuse it; otherwise as before.
    EXPECT_EQ(
        Contains(log, "Staging folder " + dir.string() + " made private\r\n"),
        c.kind == kMode && c.fatal.empty());
    if (c.fatal.empty()) {
      EXPECT_EQ(state().updateState, TUpdateStage::kListRequested);
      struct stat st;
      // lstat looks at the entry itself, so a link would not pass for the folder it points to.
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
      // The log gives the exact cause, while the window shows only the general internal error.
      EXPECT_TRUE(Contains(log, "Fatal error: Unsafe staging folder " +
                                    dir.string() + c.fatal + "\r\n"))
          << log;
      EXPECT_EQ(view_.label(), Failed(kInternalError));
      EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
    EXPECT_TRUE(Reports().empty());  // stage 0: nothing is reported
  }
}

TEST_F(MainFormTest, ButtonClosesRetriesOrHandsOver) {
  // While a run is under way the button means cancel: it closes the window and leaves the stage
  // alone.
  for (TUpdateStage stage :
       {TUpdateStage::kStart, TUpdateStage::kListRequested,
        TUpdateStage::kListReceived, TUpdateStage::kDownloading,
        TUpdateStage::kAllDownloaded}) {
    SCOPED_TRACE(static_cast<int>(stage));
    state().updateState = stage;
    const int closes = view_.closes;
    form_->PressButton();
    EXPECT_EQ(view_.closes, closes + 1);
    EXPECT_EQ(state().updateState, stage);
  }
  state().updateState = TUpdateStage::kFailed;
  const int closes = view_.closes;
  form_->PressButton();
  // After a failure the same button retries, so the stage goes back to the start and the window
  // stays open.
  EXPECT_EQ(state().updateState, TUpdateStage::kStart);
  EXPECT_EQ(view_.closes, closes);
}

TEST_F(MainFormTest, HandOffStartsTheInstallerWithTheStagingFolder) {
  // The blanks show that the folder reaches the installer as one argument: split at them, the
  // script would write more than two lines.
  const fs::path staging = temp_ / "with blanks in it" / "VellumtideUpdate";
  fs::create_directories(staging);
  state().stagingDir = staging.string();
  const fs::path argsFile = game_ / "installer-args.txt";
  // The script writes to a scratch name and renames it, so the awaited file appears complete. Both
  // names are relative, so the script has to run in the game folder for the test to find it.
  WriteTestFile(game_ / "InstallUpdate.exe",
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.tmp\n"
                "mv args.tmp installer-args.txt\n");
  fs::permissions(game_ / "InstallUpdate.exe", fs::perms::owner_all);
  state().updateState = TUpdateStage::kAwaitingUpdate;

  form_->PressButton();
  EXPECT_EQ(view_.closes, 1);
  WaitUntil([&] { return fs::exists(argsFile); });
  EXPECT_EQ(ReadTestFile(argsFile), "-INSTALL\n" + staging.string() + "\n");
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "Running InstallUpdate.exe\r\n"));
  EXPECT_FALSE(Contains(log, "failed"));
}

// With no installer file each way of starting it fails in turn: RunAs, then ShellExecute, then
// LaunchProcess. The window closes all the same.
TEST_F(MainFormTest, HandOffWithoutInstallerLogsEachAttemptAndCloses) {
  state().stagingDir = StagingPath().string();
  state().updateState = TUpdateStage::kAwaitingUpdate;
  form_->PressButton();
  EXPECT_EQ(view_.closes, 1);
  const std::string log = Log();
  const std::size_t running = log.find("Running InstallUpdate.exe\r\n");
  const std::size_t runas = log.find("RunAs failed with code 2\r\n");
  const std::size_t run = log.find("ShellExecute failed with code 2\r\n");
  const std::size_t launch = log.find("LaunchProcess failed\r\n");
  // Checking only the last position is enough. A missing earlier line would give npos, the largest
  // value, and break one of the comparisons below.
  ASSERT_NE(launch, std::string::npos) << log;
  EXPECT_LT(running, runas);
  EXPECT_LT(runas, run);
  EXPECT_LT(run, launch);
}

// A game folder nobody may write (a read-only mount: root too) and no
// pkexec to ask for the rights: an installer could only fail unseen, so the
// window says why and stays, and nothing is started. With a pkexec on PATH
// the hand-off goes ahead.
TEST_F(MainFormTest, HandOffThatCannotWriteTheGameFolderIsToldInTheWindow) {
  state().stagingDir = StagingPath().string();
  // Lies outside the game folder, so the script could create it even while that folder is
  // read-only.
  const fs::path ran = temp_ / "installer-ran";
  WriteTestFile(game_ / "InstallUpdate.exe",
                "#!/bin/sh\n: > '" + ran.string() + "'\n");
  fs::permissions(game_ / "InstallUpdate.exe", fs::perms::owner_all);
  const fs::path noPkexec = temp_ / "bin-without-pkexec";
  fs::create_directories(noPkexec);
  // PATH holds just this empty folder, so no pkexec of the machine can be found.
  ScopedEnv path("PATH", noPkexec.string());
  BindMount readOnly(game_.path(), true);
  if (!readOnly.mounted()) GTEST_SKIP() << "cannot mount here";
  // The working folder entered before the mount is still the writable one.
  fs::current_path(game_.path());

  state().updateState = TUpdateStage::kAwaitingUpdate;
  form_->PressButton();
  // The window stays open and the stage becomes failed, so the button offers a retry instead of
  // closing on an installer that could not do its work.
  EXPECT_EQ(view_.closes, 0);
  EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
  EXPECT_EQ(view_.label(),
            "Update failed: can't write to the game folder, please try as "
            "administrator.");
  EXPECT_EQ(view_.caption(), "Retry");
  EXPECT_FALSE(CanInstallHere());

  // Adding pkexec changes the answer while the mount is still read-only: either a writable folder
  // or a pkexec on PATH is enough.
  WriteTestFile(noPkexec / "pkexec", "#!/bin/sh\nexit 0\n");
  fs::permissions(noPkexec / "pkexec", fs::perms::owner_all);
  EXPECT_TRUE(CanInstallHere());
  readOnly.Release();
  // Enters the folder again by its path, since the working folder was still the one reached
  // through the mount.
  fs::current_path(game_.path());
  // The marker would exist if any attempt had run the installer script.
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(MainFormTest, ActivationRestartsTheLogAndCloseLogsExit) {
  const auto files = SampleGame(100);
  Serve(files);
  WriteGame(game_.path(), files);
  ASSERT_TRUE(RunToRest());
  // Makes sure the line is there first, or its absence after Activate would prove nothing.
  ASSERT_TRUE(Contains(Log(), "All downloaded!"));

  // Activate replaces the log's content, so lines of the finished run are gone and the mode line
  // is written anew.
  form_->Activate();
  EXPECT_FALSE(Contains(Log(), "All downloaded!"));
  EXPECT_TRUE(Contains(Log(), "LogMode: 3"));
  form_->Closing();
  const std::string log = Log();
  // "Exit" and CR LF make six characters, so this requires it to be the very last line.
  EXPECT_EQ(log.substr(log.size() - 6), "Exit\r\n");
}

}  // namespace
}  // namespace vellumtide
