// The whole update cycle with the real programs: a sample game published in
// two versions with vellumtide-publish, served by nginx or by
// `vellumtide-publish serve`, and the built updater run in a player's game
// folder on its terminal front-end, through pipes or a pseudo-terminal,
// handing over to its installer copy, which starts the game.
//
// The updater's update host is fixed when it is built (127.0.0.1:8470 by
// default), so the update host of these tests listens on that port, each
// test in a network namespace of its own (own_network.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "lib/unique_fd.h"
#include "support/child_process.h"
#include "support/e2e_fixture.h"
#include "support/log_text.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"
#include "tools/publish/serve/nginx_config.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The index of the first line at or after from that starts with prefix;
// lines.size() when there is none.
std::size_t Find(const std::vector<std::string>& lines,
                 const std::string& prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

std::size_t Count(const std::vector<std::string>& lines,
                  const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string WithSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string BaseName(const std::string& listName) {
  return listName.substr(listName.find_last_of('\\') + 1);
}

// The packed files a server's request log shows as fetched, in order.
std::vector<std::string> PackedFileGets(const std::string& requestLog) {
  std::vector<std::string> gets;
  const std::string prefix = "\"GET /update/2/";
  for (std::size_t at = requestLog.find(prefix); at != std::string::npos;
       at = requestLog.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    const std::string path =
        requestLog.substr(start, requestLog.find('"', start) - start);
    if (path != "filelist") gets.push_back(path);
  }
  return gets;
}

class UpdateCycleTest : public EndToEndTest {
 protected:
  // Publishes the two versions and installs version 1 for a player whose
  // server.txt names the version server.
  void Prepare(bool newInstaller, const std::string& versionServer) {
    newInstaller_ = newInstaller;
    versions_ = MakeSampleVersions(dir_.path(), newInstaller);
    PublishVersions(versions_, site_);
    InstallGame(versions_.v1, game_, versionServer);
  }

  // nginx as the update host; extraConfig goes into its server block.
  std::unique_ptr<NginxServer> StartNginx(const std::string& extraConfig = "",
                                          const std::string& httpConfig = "") {
    auto nginx = std::make_unique<NginxServer>(
        site_,
        "listen 127.0.0.1:" + std::to_string(updatePort_) + ";\n" + extraConfig,
        httpConfig);
    // It also listens on a port of its own, which may come up alone.
    if (!LoopbackPortListens(updatePort_)) {
      ADD_FAILURE() << "nginx does not serve "
                    << BuiltUpdateSettings().UpdateHost << ": "
                    << nginx->errorLog();
    }
    return nginx;
  }

  // The updater in the game folder without a display: the terminal
  // front-end.
  std::unique_ptr<ChildProcess> StartUpdater(
      bool terminal, const std::vector<std::string>& args = {}) {
    return StartPlayerUpdater(game_, temp_, terminal, args);
  }

  // Waits for the "Update" button at or after from and presses Enter. The
  // updater hands over and ends; the installer and the game end too.
  void PressUpdateAndWaitForTheGame(ChildProcess& updater,
                                    std::size_t from = 0) {
    ASSERT_TRUE(updater.WaitForOutput(kUpdateButton, from)) << updater.Output();
    updater.Write("\n");
    EXPECT_TRUE(ExitedWith(updater.Wait(), 0)) << updater.Output();
    ASSERT_TRUE(updater.WaitForOutputEnd()) << updater.Output();
  }

  // The game folder is version 2 byte for byte, apart from what the update
  // leaves beside it; the game was started once.
  void ExpectVersion2Installed() {
    std::vector<std::string> expected;
    // The running installer is never replaced: its successor waits as .NEW.
    if (newInstaller_)
      expected.push_back(std::string("missing: ") + kNewInstaller);
    EXPECT_EQ(TreeDifferences(versions_.v2, game_,
                              {"server.txt", "GameUpdate.log", "updating.log",
                               "InstallUpdate.exe", kStartedFile,
                               std::string(kNewInstaller) + ".NEW"}),
              expected);
    for (const std::string& name : versions_.deleted) {
      EXPECT_FALSE(fs::exists(ListNamePath(game_, name))) << name;
      EXPECT_TRUE(fs::exists(ListNamePath(staging_, name + "_del"))) << name;
    }
    if (newInstaller_) {
      EXPECT_EQ(ReadTestFile(game_ / (std::string(kNewInstaller) + ".NEW")),
                ReadTestFile(versions_.v2 / kNewInstaller));
      EXPECT_EQ(ReadTestFile(game_ / "InstallUpdate.exe"),
                ReadTestFile(UpdaterBinary()));
    }
    EXPECT_EQ(ReadTestFile(game_ / kStartedFile), "2\n");
  }

  // The lines the updater and the installer write for a cycle from 1 to 2,
  // in their order.
  void ExpectCycleLogs() {
    const std::string game = fs::canonical(game_).string();
    const std::string staging = staging_.string();

    const std::vector<std::string> install = GameUpdateLog();
    ASSERT_GE(install.size(), 2u);
    EXPECT_EQ(install.front(), "Installing update from " + staging);
    EXPECT_EQ(install.back(), "Launching vellumtide...");
    std::multiset<std::string> expected;
    for (const std::string& name : versions_.fetched) {
      const std::string path = WithSlashes(name);
      expected.insert("Moving: " + staging + "/" + path + " -> " + game + "/" +
                      path + (name == kNewInstaller ? ".NEW" : ""));
    }
    for (const std::string& name : versions_.deleted) {
      expected.insert("Deleting: " + BaseName(name));
    }
    EXPECT_EQ(
        std::multiset<std::string>(install.begin() + 1, install.end() - 1),
        expected);

    const std::vector<std::string> log = UpdatingLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "LogMode: 3 ");
    const std::size_t version = Find(log, "Updating to version 2");
    const std::size_t tempDir = Find(log, "Temp dir: " + staging, version);
    const std::size_t creating = Find(log, "Creating " + staging, tempDir);
    const std::size_t created = Find(log, "Created", creating);
    const std::size_t done = Find(log, "All downloaded!", created);
    const std::size_t running = Find(log, "Running InstallUpdate.exe", done);
    const std::size_t exit = Find(log, "Exit", running);
    EXPECT_LT(exit, log.size());
    // Each fetched file: found different, downloaded and unpacked, all
    // before "All downloaded!".
    std::vector<std::string> fetched = versions_.fetched;
    for (const std::string& name : versions_.deleted) {
      fetched.push_back(name + "_del");
    }
    for (const std::string& name : fetched) {
      const std::size_t differs = Find(log, name + " size mismatch", created);
      const std::size_t unpacked = Find(
          log, "Unpacking " + staging + "/" + WithSlashes(name) + ", size: ",
          differs);
      EXPECT_LT(unpacked, done) << name;
    }
    EXPECT_EQ(Count(log, "Unpacking "), fetched.size());
    EXPECT_EQ(Count(log, "File entry: "), ListEntryCount());
    EXPECT_EQ(Count(log, "Fatal error"), 0u);
  }

  // Version 2's list: its files and a deletion marker per deleted file.
  std::size_t ListEntryCount() const {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(versions_.v2)) {
      if (entry.is_regular_file()) ++files;
    }
    return files + versions_.deleted.size();
  }

  // The packed files an update from 1 to 2 fetches, sorted.
  std::vector<std::string> FetchedPackedFiles() const {
    std::vector<std::string> paths;
    for (const std::string& name : versions_.fetched) {
      paths.push_back(WithSlashes(name) + "_");
    }
    for (const std::string& name : versions_.deleted) {
      paths.push_back(WithSlashes(name) + "_del_");
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  SampleVersions versions_;
  bool newInstaller_ = false;
};

TEST_F(UpdateCycleTest, FromVersion1To2ThroughNginx) {
  auto nginx = StartNginx();
  Prepare(true, BuiltUpdateSettings().UpdateHost);
  auto updater = StartUpdater(false);
  PressUpdateAndWaitForTheGame(*updater);
  EXPECT_NE(updater->Output().find(kComplete), std::string::npos);
  ExpectVersion2Installed();
  ExpectCycleLogs();
}

// The production deployment: nginx with the configuration the tool prints,
// reports passed on to serve --reports-only on loopback.
TEST_F(UpdateCycleTest, FromVersion1To2ThroughTheProductionNginxBlock) {
  PublishServeProcess reports(site_, reports_, 0, {"--reports-only"});
  auto nginx = StartNginx(publish::NginxServerDirectives(reports.port()),
                          publish::NginxHttpDirectives());
  Prepare(true, BuiltUpdateSettings().UpdateHost);
  auto updater = StartUpdater(false);
  PressUpdateAndWaitForTheGame(*updater);
  ExpectVersion2Installed();
  ExpectCycleLogs();

  httplib::Client client("127.0.0.1", updatePort_);
  const auto list = client.Get("/update/2/filelist");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("Cache-Control"), "no-store");
  const auto packed = client.Get("/update/2/version.txt_");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_NE(packed->get_header_value("Cache-Control").find("immutable"),
            std::string::npos);
  for (const char* hidden :
       {"/update/", "/update/2/", "/reports/", "/.x", "/update/2/.part"}) {
    SCOPED_TRACE(hidden);
    const auto res = client.Get(hidden);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }

  // A report goes through nginx to serve; too large a one stops at nginx.
  const auto saved =
      client.Post("/updatefailed", "download error\r\nlog tail", "text/plain");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  ASSERT_TRUE(fs::is_directory(reports_));
  std::vector<std::string> bodies;
  for (const auto& e : fs::directory_iterator(reports_))
    bodies.push_back(ReadTestFile(e.path()));
  EXPECT_EQ(bodies, std::vector<std::string>{"download error\r\nlog tail"});
  const auto huge = client.Post("/updatefailed",
                                std::string((1 << 20) + 1, 'x'), "text/plain");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);

  // Clients trickling their headers do not stop a GET from another one.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 30; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(updatePort_));
    ASSERT_EQ(
        connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "GET /getversion HTTP/1.1\r\nX-Slow: 1\r\n";
    send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(std::move(fd));
  }
  httplib::Client another("127.0.0.1", updatePort_);
  const auto version = another.Get("/getversion");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "2;");
}

TEST_F(UpdateCycleTest, FromVersion1To2ThroughServeOnATerminal) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(true, serve.hostPort());
  auto updater = StartUpdater(true);
  PressUpdateAndWaitForTheGame(*updater);
  ExpectVersion2Installed();
  ExpectCycleLogs();
  // The block was redrawn in place and ended with the label, the full bar
  // and the button.
  const std::string screen = updater->Output();
  EXPECT_NE(screen.find("\r\x1b[1A\x1b[J"), std::string::npos);
  const std::size_t complete = screen.find(kComplete);
  ASSERT_NE(complete, std::string::npos) << screen;
  EXPECT_NE(screen.find("[" + std::string(30, '#') + "] 100%   " +
                            kUpdateButton + "  press Enter",
                        complete),
            std::string::npos)
      << screen;
  std::vector<std::string> gets = PackedFileGets(serve.Output());
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, FetchedPackedFiles());
}

// Version 2 ships no new installer here: nothing renames the installed
// INSTALLUPDATE.EXE.NEW, so the listed INSTALLUPDATE.EXE would never be in
// the game folder and every later run would fetch it again.
TEST_F(UpdateCycleTest, ASecondRunRightAfterFindsNothingToDownload) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(false, serve.hostPort());
  {
    auto first = StartUpdater(false);
    PressUpdateAndWaitForTheGame(*first);
  }
  ExpectVersion2Installed();
  const std::size_t before = serve.Output().size();

  auto second = StartUpdater(false);
  ASSERT_TRUE(second->WaitForOutput(kUpdateButton)) << second->Output();
  const std::string output = second->Output();
  // Nothing to measure: the bar stays at 10 until the end.
  EXPECT_NE(output.find(" 10% Downloading files: 0 of 0 (0b of 0b)\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(kComplete), std::string::npos) << output;
  EXPECT_TRUE(PackedFileGets(serve.Output().substr(before)).empty())
      << serve.Output();
  // Closing the input closes the window: nothing is installed.
  second->CloseInput();
  EXPECT_TRUE(ExitedWith(second->Wait(), 0)) << second->Output();
  const std::vector<std::string> log = UpdatingLog();
  EXPECT_LT(Find(log, "All downloaded!"), Find(log, "Exit"));
  EXPECT_EQ(Find(log, "Running InstallUpdate.exe"), log.size());
  EXPECT_EQ(ReadTestFile(game_ / kStartedFile), "2\n");
}

TEST_F(UpdateCycleTest, TheUpdateHostDownShowsTheReasonAndSendsNoReport) {
  // The version server answers; nothing listens on the update host's port.
  WriteTestFile(site_ / "getversion", "2;");
  PublishServeProcess versionServer(site_, reports_, 0);
  WriteTestFile(game_ / "server.txt", versionServer.hostPort());

  auto updater = StartUpdater(false);
  ASSERT_NO_FATAL_FAILURE(ExpectFailedThenClosed(
      *updater, Failed("can't connect http://" +
                       BuiltUpdateSettings().UpdateHost + "!")));

  const std::vector<std::string> started = GameUpdateLog();
  const std::size_t response = Find(started, "Response: 2;");
  EXPECT_EQ(Find(started, "Updater started..."), 0u);
  EXPECT_LT(response, Find(started, "Server version: 2", response));
  const std::vector<std::string> log = UpdatingLog();
  EXPECT_LT(Find(log, "Updating to version 2"), Find(log, "Exit"));
  EXPECT_EQ(Count(log, "POST"), 0u);
  EXPECT_TRUE(!fs::exists(reports_) || fs::is_empty(reports_));
}

// A DISPLAY that nothing serves (left over from an ended session): Qt cannot
// start, and the updater says so in its log and exits with 1 instead of
// aborting, having started no update.
TEST_F(UpdateCycleTest, AnUnreachableDisplayIsLoggedAndEndsWithCode1) {
  WriteTestFile(site_ / "getversion", "2;");
  PublishServeProcess versionServer(site_, reports_, 0);
  WriteTestFile(game_ / "server.txt", versionServer.hostPort());
  int display = 90;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;

  ChildOptions options;
  options.program = UpdaterBinary();
  options.workingDir = game_;
  options.env = {{"TEMP", temp_.string()},
                 {"DISPLAY", ":" + std::to_string(display)},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"QT_QPA_PLATFORM", std::nullopt}};
  ChildProcess updater(options);
  EXPECT_TRUE(ExitedWith(updater.Wait(), 1)) << updater.Output();

  const std::vector<std::string> log = GameUpdateLog();
  const std::size_t noWindow =
      Find(log, "The updater's window cannot be created");
  EXPECT_LT(noWindow, log.size());
  EXPECT_LT(Find(log, "Server version: 2"), noWindow);
  EXPECT_FALSE(fs::exists(game_ / "updating.log"));
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(UpdateCycleTest, ACorruptPackedFileIsReportedAndRetryWorksOnceFixed) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(false, serve.hostPort());
  // Same length, broken zlib header: the download arrives whole and fails
  // to unpack.
  const fs::path packed =
      ListNamePath(site_ / "update/2", versions_.fetched.front() + "_");
  const std::string good = ReadTestFile(packed);
  std::string bad = good;
  bad[12] = 0;
  WriteTestFile(packed, bad);

  auto updater = StartUpdater(false);
  const auto failed = updater->WaitForOutput(
      "Update failed: internal error (see log for details)");
  ASSERT_TRUE(failed) << updater->Output();
  ASSERT_TRUE(updater->WaitForOutput(kRetryButton, *failed));
  // serve logs the request once the report is saved.
  ASSERT_TRUE(WaitUntil([&] {
    return serve.Output().find("\"POST /updatefailed\" 200") !=
           std::string::npos;
  })) << serve.Output();
  EXPECT_EQ(
      std::distance(fs::directory_iterator(reports_), fs::directory_iterator()),
      1);
  const fs::directory_entry report = *fs::directory_iterator(reports_);
  const std::string text = ReadTestFile(report.path());
  const std::string reason = "internal error (see log for details)\r\n";
  EXPECT_EQ(text.substr(0, reason.size()), reason);
  EXPECT_LE(text.size(), reason.size() + 4000);
  const std::string log = ReadTestFile(game_ / "updating.log");
  const std::string tail = text.substr(reason.size());
  EXPECT_NE(tail.find("  Fatal error: "), std::string::npos) << text;
  // The tail is the log as it was when the report left.
  EXPECT_NE(log.find(tail.substr(0, 200)), std::string::npos);

  WriteTestFile(packed, good);
  const std::size_t retryAt = updater->Output().size();
  updater->Write("\n");
  PressUpdateAndWaitForTheGame(*updater, retryAt);
  ExpectVersion2Installed();
}

TEST_F(UpdateCycleTest, CancelDuringDownloadsInstallsNothingAndKeepsTheStaged) {
  Prepare(true, BuiltUpdateSettings().UpdateHost);
  // The new installer, the largest file, crawls; everything else is fast.
  const std::string slow = std::string("/update/2/") + kNewInstaller + "_";
  auto nginx = StartNginx("location = " + slow + " { limit_rate 16k; }\n");
  std::vector<std::string> staged;
  for (const std::string& name : versions_.fetched) {
    if (name != kNewInstaller) staged.push_back(name);
  }
  for (const std::string& name : versions_.deleted) {
    staged.push_back(name + "_del");
  }

  auto updater = StartUpdater(false);
  const auto allStaged = [&] {
    for (const std::string& name : staged) {
      const fs::path copy = ListNamePath(staging_, name);
      const fs::path original = ListNamePath(versions_.v2, name);
      std::error_code ec;
      const auto want = fs::exists(original) ? fs::file_size(original) : 0;
      if (!fs::exists(copy, ec) || fs::file_size(copy, ec) != want) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(allStaged)) << updater->Output();
  // The new installer comes first in the list; it is still on its way.
  ASSERT_TRUE(AnyLineContains(
      UpdatingLog(), ": http://" + BuiltUpdateSettings().UpdateHost + slow));
  ASSERT_EQ(updater->Output().find(kUpdateButton), std::string::npos);
  updater->Write("\n");  // the button reads "Cancel"
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  ASSERT_TRUE(updater->WaitForOutputEnd());

  // Nothing installed, the game not started, the staged files kept.
  EXPECT_EQ(TreeDifferences(versions_.v1, game_,
                            {"server.txt", "GameUpdate.log", "updating.log",
                             "InstallUpdate.exe"}),
            std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(game_ / kStartedFile));
  const std::vector<std::string> log = UpdatingLog();
  EXPECT_EQ(Find(log, "Running InstallUpdate.exe"), log.size());
  EXPECT_LT(Find(log, "Exit"), log.size());
  EXPECT_FALSE(fs::exists(staging_ / kNewInstaller));

  // The next run fetches only what is not staged yet.
  nginx.reset();
  PublishServeProcess serve(site_, reports_, updatePort_);
  auto next = StartUpdater(false);
  PressUpdateAndWaitForTheGame(*next);
  EXPECT_EQ(PackedFileGets(serve.Output()),
            std::vector<std::string>{std::string(kNewInstaller) + "_"});
  ExpectVersion2Installed();
}

TEST_F(UpdateCycleTest, CtrlCOnTheTerminalClosesTheWindow) {
  auto updater = StartUpdater(true, {"2"});
  ASSERT_TRUE(updater->WaitForOutput(kRetryButton)) << updater->Output();
  updater->Write("\x03");  // the terminal turns it into SIGINT
  EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  const std::vector<std::string> log = UpdatingLog();
  const std::size_t failed = Find(log, "HTTP request 1 failed");
  EXPECT_LT(failed, Find(log, "Exit", failed));
  EXPECT_LT(Find(log, "Exit"), log.size());
}

}  // namespace
}  // namespace vellumtide
