// The real Qt window under the offscreen platform: its layout, its keys, its
// log, a whole update against a loopback host and the hand-off; and the
// error box.
#include "platform/frontend/window_qt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/log_text.h"
#include "support/recording_script.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait_until.h"
#include "tools/publish/pack/pack_game.h"

namespace vellumtide {

using publish::PackGame;
using publish::PackOptions;

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;

// The application for one test; the arguments must outlive it.
class TestApp {
 public:
  TestApp() : app_(argc_, argv_) {}

 private:
  int argc_ = 1;
  char name_[16] = "window_qt_test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_;
};

// Remembers every label text the engine sets.
class LabelRecordingWindow : public TUpdateWindow {
 public:
  using TUpdateWindow::TUpdateWindow;
  void SetLabel(const std::string& text) override {
    labels.push_back(text);
    TUpdateWindow::SetLabel(text);
  }
  std::vector<std::string> labels;
};

bool WaitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, kWaitMs);
}

TUpdateStage StageOf(const TUpdateWindow& window) {
  return window.form().run().state().updateState;
}

// What the hand-off logs when every attempt fails, then the window's "Exit".
const std::vector<std::string> kHandOffLines = {
    "Running InstallUpdate.exe", "RunAs failed with code 2",
    "ShellExecute failed with code 2", "LaunchProcess failed", "Exit"};

class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(const char* qpaPlatform = "offscreen")
      : platform("QT_QPA_PLATFORM", qpaPlatform) {
    fs::create_directories(game);
    fs::create_directories(temp);
    cwd = std::make_unique<WorkingDirScope>(game);
    settings.UpdateHost = server.hostPort();
    SetMessageBoxHook(
        [this](const std::string& text, const std::string&, unsigned) {
          boxes.push_back(text);
          return kIdOk;
        });
  }
  ~WindowTest() override { SetMessageBoxHook(nullptr); }

  // Shows the window and waits until it is the active one.
  static void ShowActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));
  }

  // A file list request that stays unanswered: the run rests in stage 1.
  void HoldFileList(int version) {
    server.Get("/update/" + std::to_string(version) + "/filelist",
               [this](const httplib::Request&, httplib::Response& res) {
                 server.SleepUnlessStopping(std::chrono::minutes(5));
                 res.status = 503;
               });
  }

  std::vector<std::string> Log() const {
    return LogTexts(game / "updating.log");
  }
  // The lines of updating.log that are among texts, in their order: the
  // request workers' lines may come in between at any time.
  std::vector<std::string> LogOf(const std::vector<std::string>& texts) const {
    std::vector<std::string> found;
    for (const std::string& line : Log()) {
      if (std::find(texts.begin(), texts.end(), line) != texts.end()) {
        found.push_back(line);
      }
    }
    return found;
  }

  TempDir dir;
  fs::path game = dir / "game";
  fs::path temp = dir / "tmp dir";  // a blank in the staging path
  ScopedEnv tempEnv{"TEMP", temp.string()};
  ScopedEnv platform;
  std::unique_ptr<WorkingDirScope> cwd;
  TestServer server;
  // After the server, whose stop would wait for the cached connections.
  ProgramModules modules;
  TestApp app;
  std::vector<std::string> boxes;
  // What the tests' windows run with; built after TEMP is set.
  UpdateSettings settings = BuiltUpdateSettings();
};

TEST_F(WindowTest, LayoutCaptionsAndFontsAreTheForm) {
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ShowActive(window);
  EXPECT_EQ(window.windowTitle(), "Updating Vellumtide");
  EXPECT_EQ(window.size(), QSize(600, 71));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  const QRect screen = window.screen()->availableGeometry();
  EXPECT_LE(
      (window.frameGeometry().center() - screen.center()).manhattanLength(), 2);
  EXPECT_EQ(window.palette().color(QPalette::Window),
            window.palette().color(QPalette::Button));
  EXPECT_EQ(QFontInfo(window.font()).pixelSize(), 11);

  EXPECT_EQ(window.lab()->geometry(), QRect(8, 9, 584, 22));
  EXPECT_EQ(window.lab()->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(window.lab()->wordWrap());
  EXPECT_EQ(QFontInfo(window.lab()->font()).pixelSize(), 12);

  EXPECT_EQ(window.progress()->geometry(), QRect(8, 38, 495, 25));
  EXPECT_EQ(window.progress()->minimum(), 0);
  EXPECT_EQ(window.progress()->maximum(), 100);
  EXPECT_FALSE(window.progress()->isTextVisible());

  EXPECT_EQ(window.btn()->geometry(), QRect(509, 38, 83, 25));
  EXPECT_EQ(window.btn()->text(), "Cancel");
  EXPECT_TRUE(window.btn()->isDefault());
  EXPECT_EQ(QFontInfo(window.btn()->font()).pixelSize(), 13);

  EXPECT_TRUE(window.timer()->isActive());
  EXPECT_EQ(window.timer()->interval(), 10);
  EXPECT_EQ(window.timer()->timerType(), Qt::PreciseTimer);
}

TEST_F(WindowTest, ATextThatLooksLikeMarkupIsShownAsItIs) {
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  window.SetLabel("Update failed: <b>x</b> & more");
  window.SetButtonCaption("Retry");
  window.SetProgress(37);
  EXPECT_EQ(window.lab()->text(), "Update failed: <b>x</b> & more");
  EXPECT_EQ(window.lab()->textFormat(), Qt::PlainText);
  EXPECT_EQ(window.btn()->text(), "Retry");
  EXPECT_EQ(window.progress()->value(), 37);
}

TEST_F(WindowTest, EnterAndEscRetryAfterAFailureAndKeepTheCaption) {
  {
    TestServer gone;
    settings.UpdateHost = gone.hostPort();
  }
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ShowActive(window);
  const std::string failed =
      "Update failed: can't connect http://" + settings.UpdateHost + "!";
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(
        WaitFor([&] { return StageOf(window) == TUpdateStage::kFailed; }));
    EXPECT_EQ(window.lab()->text().toStdString(), failed);
    EXPECT_EQ(window.btn()->text(), "Retry");
    // To the focused button, as the keyboard sends it: one press, not two
    // (a second would close the window).
    ASSERT_EQ(QApplication::focusWidget(), window.btn());
    QTest::keyClick(window.btn(), key);
    EXPECT_EQ(StageOf(window), TUpdateStage::kStart);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.btn()->text(), "Retry");
  }
}

TEST_F(WindowTest, EscDuringARunClosesTheWindowAndLogsExit) {
  settings.targetVersion = 5;
  HoldFileList(5);
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ShowActive(window);
  ASSERT_TRUE(
      WaitFor([&] { return StageOf(window) == TUpdateStage::kListRequested; }));
  EXPECT_EQ(window.lab()->text().toStdString(),
            "Connecting " + settings.UpdateHost + "...");
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(LogOf({"Exit"}), std::vector<std::string>{"Exit"});
}

// The window comes up, the run logs, the player goes to another window and
// back: the log still holds the whole run, started once.
void ExpectOneLogForTheRun(
    TUpdateWindow& window, const std::function<void(QWidget&)>& focus,
    const std::function<std::vector<std::string>()>& log) {
  window.show();
  // Activated as it appeared, before any tick.
  ASSERT_FALSE(log().empty());
  EXPECT_EQ(log()[0], "LogMode: 3 ");
  EXPECT_EQ(StageOf(window), TUpdateStage::kStart);
  ASSERT_TRUE(
      WaitFor([&] { return StageOf(window) == TUpdateStage::kListRequested; }));
  ForceLogMessage("before the switches");

  QWidget other;
  other.show();
  focus(other);
  focus(window);
  focus(other);
  focus(window);

  const std::vector<std::string> after = log();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], "LogMode: 3 ");
  EXPECT_EQ(std::count(after.begin(), after.end(), "LogMode: 3 "), 1);
  EXPECT_NE(std::find(after.begin(), after.end(), "Updating to version 5"),
            after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "before the switches"),
            after.end());
}

void FocusWindow(QWidget& w) {
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, kWaitMs));
}

TEST_F(WindowTest, LaterActivationsKeepTheRunsLog) {
  settings.targetVersion = 5;
  HoldFileList(5);
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ExpectOneLogForTheRun(window, FocusWindow, [this] { return Log(); });
}

// A bare X server of the test's own, without a window manager: nothing gives
// a new window the focus, so the window becomes active only when something
// activates it, as on a desktop that keeps new windows in the background.
class BareXServer {
 protected:
  BareXServer()
      : xvfb_(ChildOptions{"/usr/bin/Xvfb",
                           {"-displayfd", "1", "-screen", "0", "800x600x24",
                            "-nolisten", "tcp"},
                           {},
                           {},
                           false}) {
    // -displayfd writes the display's number on a line of its own once the
    // server takes connections; warnings may come before it.
    std::size_t from = 0;
    while (const auto end = xvfb_.WaitForOutput("\n", from)) {
      const std::string line = xvfb_.Output().substr(from, *end - from);
      from = *end + 1;
      if (!line.empty() &&
          line.find_first_not_of("0123456789") == std::string::npos) {
        display_.emplace("DISPLAY", ":" + line);
        return;
      }
    }
  }

  bool started() const { return display_.has_value(); }

 private:
  ChildProcess xvfb_;
  std::optional<ScopedEnv> display_;
};

class BareXWindowTest : protected BareXServer, public WindowTest {
 protected:
  BareXWindowTest() : WindowTest("xcb") {}
};

TEST_F(BareXWindowTest, ALateActivationAndSwitchesKeepTheRunsLog) {
  ASSERT_TRUE(started());
  settings.targetVersion = 5;
  HoldFileList(5);
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ExpectOneLogForTheRun(window, FocusWindow, [this] { return Log(); });
}

TEST_F(WindowTest, AFullUpdateEndsWaitingForUpdateAndHandsOver) {
  const std::vector<SampleFile> files = SampleGame(120);
  const fs::path source = dir / "published game";
  const fs::path site = dir / "site";
  WriteGame(source, files);
  PackOptions options;
  options.game = source;
  options.version = 9;
  options.site = site;
  PackGame(options);
  server.ServeFolder(site);
  // The player's copy lacks the last ten files and has one changed.
  WriteGame(game, std::vector<SampleFile>(files.begin(), files.end() - 10));
  WriteTestFile(NativePath(game, files[0].name), "an older content");
  settings.targetVersion = 9;

  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  LabelRecordingWindow window(settings, env);
  ShowActive(window);
  ASSERT_TRUE(WaitFor(
      [&] { return StageOf(window) == TUpdateStage::kAwaitingUpdate; }));
  ASSERT_GE(window.labels.size(), 4u);
  EXPECT_EQ(window.labels[0], "Connecting " + settings.UpdateHost + "...");
  EXPECT_EQ(window.labels[1], "Processing list of files...");
  for (std::size_t i = 2; i + 1 < window.labels.size(); ++i) {
    EXPECT_EQ(window.labels[i].rfind("Downloading files: ", 0), 0u)
        << window.labels[i];
  }
  // Stage 3 counts before it collects, so its last text may be a file
  // short; the total is the eleven files.
  EXPECT_NE(window.labels[window.labels.size() - 2].find(" of 11 ("),
            std::string::npos);
  EXPECT_EQ(window.labels.back(),
            "Download complete! Press \"Update\" to update game files.");
  EXPECT_EQ(window.lab()->text().toStdString(), window.labels.back());
  EXPECT_EQ(window.progress()->value(), 100);
  EXPECT_EQ(window.btn()->text(), "Update");
  const fs::path staging = temp / "VellumtideUpdate";
  EXPECT_EQ(ReadTestFile(NativePath(staging, files[0].name)), files[0].content);

  const fs::path record = dir / "installer-args.txt";
  WriteRecordingScript(game / "InstallUpdate.exe", record);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_FALSE(window.isVisible());
  int status = 0;
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_EQ(ReadTestFile(record), "-INSTALL\n" + staging.string() + "\n");
  EXPECT_EQ(LogOf(kHandOffLines),
            (std::vector<std::string>{"Running InstallUpdate.exe", "Exit"}));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, AMissingInstallerLogsEachAttemptAndStillCloses) {
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  ShowActive(window);
  window.form().run().state().updateState = TUpdateStage::kAwaitingUpdate;
  window.form().run().state().stagingDir = (temp / "VellumtideUpdate").string();
  QTest::mouseClick(window.btn(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(LogOf(kHandOffLines), kHandOffLines);
}

TEST_F(WindowTest, RunUpdateWindowTitlesTheApplicationAndEndsWithTheWindow) {
  settings.targetVersion = 5;
  HoldFileList(5);
  std::string title;
  std::string displayName;
  QTimer::singleShot(100, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* window = dynamic_cast<TUpdateWindow*>(w)) {
        title = window->windowTitle().toStdString();
        displayName = QApplication::applicationDisplayName().toStdString();
        window->close();
      }
    }
  });
  int argc = 1;
  char name[] = "vellumtide-updater";
  char* argv[] = {name, nullptr};
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  EXPECT_EQ(RunUpdateWindow(argc, argv, settings, env), 0);
  EXPECT_EQ(title, "Updating Vellumtide");
  EXPECT_EQ(displayName, "Vellumtide Updater");
}

// The visible message box, or nullptr.
QMessageBox* OpenBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

TEST_F(WindowTest, TheErrorBoxLeavesTheWindowWorking) {
  SetMessageBoxHook(nullptr);
  settings.targetVersion = 5;
  HoldFileList(5);
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  window.show();
  ASSERT_EQ(
      StageOf(window),
      TUpdateStage::kStart);  // no tick yet: the box's loop runs the first
  bool seen = false;
  QTimer::singleShot(300, [&] {
    QMessageBox* box = OpenBox();
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(), "Update failure: disk full");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->standardButtons(),
              QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window.isEnabled());
    EXPECT_EQ(
        StageOf(window),
        TUpdateStage::kListRequested);  // the window's timer went on meanwhile
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(
      QtMessageBox("Update failure: disk full", "Error", kMbIconError | kMbOk),
      kIdOk);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(window.isVisible());
}

TEST_F(WindowTest, AWorkerThreadsBoxIsShownByTheGuiThread) {
  SetMessageBoxHook(nullptr);
  SystemUpdateEnv env = RealUpdateEnv(modules.requests());
  TUpdateWindow window(settings, env);
  window.show();
  QThread* boxThread = nullptr;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (QMessageBox* box = OpenBox()) {
      boxThread = box->thread();
      EXPECT_EQ(box->text(), "HTTP log line lost");
      box->button(QMessageBox::Ok)->click();
    }
  });
  answer.start(20);
  std::atomic<int> result = 0;
  std::thread worker([&] {
    result = QtMessageBox("HTTP log line lost", "Error", kMbIconError);
  });
  // The worker waits for the player; the GUI thread goes on serving events.
  while (result == 0) QTest::qWait(20);
  worker.join();
  EXPECT_EQ(result.load(), kIdOk);
  EXPECT_EQ(boxThread, QApplication::instance()->thread());
}

TEST(ErrorBoxTest, WithoutADisplayTheTextGoesToStandardError) {
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv platform{"QT_QPA_PLATFORM", std::nullopt};
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  ASSERT_FALSE(DisplayAvailable());
  testing::internal::CaptureStderr();
  EXPECT_EQ(QtMessageBox("Update failure: gone", "Error", kMbIconError), kIdOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Update failure: gone\n");
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(ErrorBoxTest, WithoutAnApplicationOneIsMadeForTheBox) {
  ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  std::string shownTitle;
  // The box runs its own loop on this thread; another thread asks that loop
  // to press OK once the application is there.
  std::thread presser([&] {
    // What is posted once the application has started up runs in the
    // box's loop.
    ASSERT_TRUE(WaitUntil([] {
      return QCoreApplication::instance() != nullptr &&
             !QCoreApplication::startingUp();
    }));
    // A timer of the application's: it goes with the application.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&shownTitle] {
          auto* poll = new QTimer(QCoreApplication::instance());
          QObject::connect(poll, &QTimer::timeout, [poll, &shownTitle] {
            if (QMessageBox* box = OpenBox()) {
              shownTitle = box->windowTitle().toStdString();
              poll->stop();
              box->button(QMessageBox::Ok)->click();
            }
          });
          poll->start(10);
        },
        Qt::QueuedConnection);
  });
  EXPECT_EQ(QtMessageBox("text", "Error", kMbIconError), kIdOk);
  presser.join();
  EXPECT_EQ(shownTitle, "Error");
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

}  // namespace
}  // namespace vellumtide
