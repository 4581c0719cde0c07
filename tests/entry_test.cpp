// The entry point: the run-mode table, and the version request against a
// loopback server, with a front-end that only notes that it was started.
#include "programs/updater/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "lib/exceptions.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Nothing in this path names InstallUpdate.exe, so a run under it reaches install mode only
// through a leading "-install" argument.
const char* const kUpdaterPath = "/opt/games/Vellumtide/vellumtide-updater";

TEST(PlanRunTest, ArgumentsAndProgramNamesGiveTheMode) {
  struct Case {
    std::vector<std::string> args;
    std::string ownPath;
    TRunMode mode;
    std::string folder;
    std::int32_t version;
  };
  const std::string game = "/opt/games/Vellumtide/";
  // With no arguments, "InstallUpdate.exe" in upper or lower case, and even inside a folder name,
  // selects install mode; a single argument such as "7" turns that off. "-install" counts in first
  // place only, and a third argument is ignored. The version rows fit a rule where the last
  // argument shorter than five characters wins and text that is no number gives 0: "1234", "12345"
  // keeps 1234, while "42", "-v" ends at 0.
  const Case cases[] = {
      {{}, kUpdaterPath, TRunMode::kUpdaterAskingVersion, "", 0},
      {{}, game + "InstallUpdate.exe", TRunMode::kInstall, "/stage", 0},
      {{}, game + "installupdate.EXE", TRunMode::kInstall, "/stage", 0},
      {{}, "/x/InstallUpdate.exe.d/updater", TRunMode::kInstall, "/stage", 0},
      {{}, game + "InstallUpdate", TRunMode::kUpdaterAskingVersion, "", 0},
      {{"7"}, game + "InstallUpdate.exe", TRunMode::kUpdater, "", 7},
      {{"-INSTALL", "/tmp/my stage"},
       kUpdaterPath,
       TRunMode::kInstall,
       "/tmp/my stage",
       0},
      {{"-install", "/s", "99"}, kUpdaterPath, TRunMode::kInstall, "/s", 0},
      {{"-InStAlL"}, kUpdaterPath, TRunMode::kInstall, "", 0},
      {{"x", "-INSTALL", "/s"}, kUpdaterPath, TRunMode::kUpdater, "", 0},
      {{"123"}, kUpdaterPath, TRunMode::kUpdater, "", 123},
      {{"-v", "42"}, kUpdaterPath, TRunMode::kUpdater, "", 42},
      {{"42", "-v"}, kUpdaterPath, TRunMode::kUpdater, "", 0},
      {{"123456"}, kUpdaterPath, TRunMode::kUpdater, "", 0},
      {{"1234", "12345"}, kUpdaterPath, TRunMode::kUpdater, "", 1234},
      {{"-12"}, kUpdaterPath, TRunMode::kUpdater, "", -12},
      {{""}, kUpdaterPath, TRunMode::kUpdater, "", 0},
  };
  for (const Case& c : cases) {
    // The brackets tell an empty argument, traced as " []", from no argument at all.
    std::string trace = c.ownPath;
    for (const std::string& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    // "/stage" is the fallback folder for installs chosen by program name. "-InStAlL" without a
    // folder yields an empty one instead.
    const TRunPlan plan = PlanRun(c.args, c.ownPath, "/stage");
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.installFolder, c.folder);
    EXPECT_EQ(plan.version, c.version);
  }
}

// The entry's own lines of GameUpdate.log (the request service logs too).
std::vector<std::string> EntryLog(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const std::string& text : LogTexts(dir / "GameUpdate.log")) {
    for (const char* own : {"Updater started...", "Response: ",
                            "Server version: ", "Update failure: "}) {
      // rfind with position 0 tests for a prefix, so a line that merely contains one of these
      // texts is left out.
      if (text.rfind(own, 0) == 0) lines.push_back(text);
    }
  }
  return lines;
}

struct ShownBox {
  std::string text;
  std::string caption;
  unsigned style;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook records each box, so nothing goes to standard error and the tests can check text,
    // caption and style.
    SetMessageBoxHook([this](const std::string& text,
                             const std::string& caption, unsigned style) {
      boxes.push_back({text, caption, style});
      return kIdOk;
    });
  }
  // The hook captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetMessageBoxHook(nullptr); }

  // Runs the entry; the front-end notes the version it would open with.
  int Run(const std::vector<std::string>& args,
          const std::string& ownPath = kUpdaterPath) {
    SystemUpdateEnv env = RealUpdateEnv(modules.requests());
    // The front-end's 7 comes back as the exit code, which tells a run that opened the window from
    // a failure (1) or an install (0). windowVersion stays empty if the front-end is not called.
    return RunEntry(args, ownPath, settings, env,
                    [this](const UpdateSettings& run) {
                      windowVersion = run.targetVersion;
                      return 7;
                    });
  }

  void AnswerVersion(const std::string& body) {
    // The body is captured by value because the handler runs after this method has returned.
    server.Get("/getversion",
               [body](const httplib::Request&, httplib::Response& res) {
                 res.set_content(body, "text/plain");
               });
  }

  TempDir dir;
  // Run passes no folder, so server.txt and GameUpdate.log are reached through the working folder.
  // Declared after dir, this scope ends before the folder's owner does.
  WorkingDirScope cwd{dir.path()};
  TestServer server;
  // After the server: shutting down closes the cached connections that the
  // server would otherwise wait for as it stops.
  ProgramModules modules;
  std::vector<ShownBox> boxes;
  std::optional<std::int32_t> windowVersion;
  UpdateSettings settings = BuiltUpdateSettings();
};

TEST_F(EntryTest, AsksTheTrimmedAddressAndOpensTheWindowWithItsVersion) {
  // The first line alone is the address, stripped of the blanks, tabs and CR around it; the second
  // line must have no effect.
  WriteTestFile(dir / "server.txt",
                " \t" + server.hostPort() + "\t \r\nignored.example\n");
  // The version is the field before the first semicolon, here 57, while the log keeps the whole
  // answer.
  AnswerVersion("57;more;fields");
  EXPECT_EQ(Run({}), 7);
  EXPECT_EQ(windowVersion, 57);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/getversion");
  EXPECT_EQ(EntryLog(dir.path()),
            (std::vector<std::string>{"Updater started...",
                                      "Response: 57;more;fields",
                                      "Server version: 57"}));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(EntryTest, AnAnswerThatIsNotANumberGivesVersionZero) {
  WriteTestFile(dir / "server.txt", "http://" + server.hostPort());
  // A usable number in a later field does not help, and "5x" counts as 0, not as 5.
  for (const std::string answer : {"latest;57", "", "5x"}) {
    SCOPED_TRACE(answer);
    // Starting from 99 makes the expected 0 prove that the run wrote the version and did not just
    // leave the setting alone.
    settings.targetVersion = 99;
    AnswerVersion(answer);
    windowVersion.reset();
    EXPECT_EQ(Run({}), 7);
    EXPECT_EQ(windowVersion, 0);
    EXPECT_EQ(EntryLog(dir.path()).back(), "Server version: 0");
  }
}

TEST_F(EntryTest, AnUnreachableServerStillOpensTheWindowForVersionZero) {
  std::string address;
  {
    // The inner scope stops this server, leaving an address where nothing listens any more.
    TestServer gone;
    address = gone.hostPort();
  }
  WriteTestFile(dir / "server.txt", address + "\n");
  EXPECT_EQ(Run({}), 7);
  EXPECT_EQ(windowVersion, 0);
  // A failed request leaves neither a response nor a failure line and shows no box, unlike a
  // missing server.txt, which ends the run.
  EXPECT_EQ(EntryLog(dir.path()),
            (std::vector<std::string>{"Updater started..."}));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(EntryTest, WithoutServerTxtTheFailureIsLoggedAndShownAndNoWindowOpens) {
  // No address can be read, so the run stops before any request, and the same text goes to the log
  // and the box.
  EXPECT_EQ(Run({}), 1);
  EXPECT_FALSE(windowVersion.has_value());
  const std::string expected = "Update failure: No such file or directory";
  EXPECT_EQ(EntryLog(dir.path()),
            (std::vector<std::string>{"Updater started...", expected}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, expected);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].style, kMbIconError | kMbOk);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(EntryTest, ArgumentsSetTheVersionWithoutAskingOrLogging) {
  // The address and answer are valid on purpose: a request sent by mistake would succeed and be
  // counted. The trailing "123456" is too long to replace 42.
  WriteTestFile(dir / "server.txt", server.hostPort());
  AnswerVersion("57");
  EXPECT_EQ(Run({"-v", "42", "123456"}), 7);
  EXPECT_EQ(windowVersion, 42);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(dir / "GameUpdate.log"));
}

TEST_F(EntryTest, InstallModesInstallAndOpenNoWindow) {
  // Empty sources: install mode then moves nothing into the test's own
  // folder, and only its log shows where it took the update from.
  fs::create_directory(dir / "stage");
  ScopedEnv temp{"TEMP", dir.str()};
  // The fixture built its settings before TEMP changed; they are built again so that the second
  // row's source lies under dir.
  settings = BuiltUpdateSettings();
  struct Case {
    std::vector<std::string> args;
    std::string ownPath;
    std::string folder;
  };
  const Case cases[] = {
      {{"-install", (dir / "stage").string()},
       kUpdaterPath,
       (dir / "stage").string()},
      {{},
       "/opt/games/Vellumtide/InstallUpdate.exe",
       (dir / "VellumtideUpdate").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(Run(c.args, c.ownPath), 0);
    EXPECT_FALSE(windowVersion.has_value());
    const std::vector<std::string> log = LogTexts(dir / "GameUpdate.log");
    ASSERT_FALSE(log.empty());
    // The second round finds its own folder in the first line, so an install run must not append
    // to the log of the one before.
    EXPECT_EQ(log[0], "Installing update from " + c.folder);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace vellumtide
