// The fault matrix rows that need the real programs: the built updater in a
// player's game folder (on its terminal front-end), its installer copy, and
// update hosts that misbehave: a version server that is down, an update host
// that stalls past the real time-outs, a read-only game folder, an installer
// killed in the middle of a large file, and a game file that cannot be
// replaced. Each row checks what the player sees and what the logs say, and
// proves that nothing outside the game and staging folders changed (a
// sentinel folder lies beside the game) and that every game file is whole:
// byte for byte the old version's or the new one's.
//
// The update host is the port the updater was built with, so each test
// serves it in a network namespace of its own (own_network.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "support/child_process.h"
#include "support/e2e_fixture.h"
#include "support/header_trickle_server.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_mounts.h"
#include "support/test_server.h"
#include "support/tree_snapshot.h"
#include "support/update_cycle.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A large file of the update, alone in its folder, so that the installer's
// temporary file for it is the only one made there.
constexpr char kMovie[] = "movies/intro.pak";
constexpr std::size_t kMovieSize = 64u << 20;

// Bytes that differ by seed; cheap to pack, as large game data often is.
std::string MovieBytes(char seed) {
  std::string bytes(kMovieSize, seed);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) {
    bytes[i] = static_cast<char>(i >> 12);
  }
  return bytes;
}

// A loopback port that accepts connections (the kernel completes them) and
// never answers: a server that stalls before its first byte.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The update host's port may still hold connections of an earlier test
    // in TIME_WAIT.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    listening_ =
        fd_ >= 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_, 16) == 0;
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// Holds every read of one file until the test lets it go (fanotify
// permission events; needs root). Closing the gate lets everything through.
class ReadGate {
 public:
  explicit ReadGate(const fs::path& file) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    ok_ = fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM,
                                    AT_FDCWD, file.c_str()) == 0;
  }
  ~ReadGate() {
    if (fd_ >= 0) close(fd_);
  }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;
  bool ok() const { return ok_; }

  // Waits for a read by process pid and runs whileHeld while that read is
  // held; reads by others pass. False when none came within timeout.
  bool HoldNextRead(pid_t pid, const std::function<void()>& whileHeld,
                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd event{fd_, POLLIN, 0};
      if (left.count() <= 0 ||
          poll(&event, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      bool held = false;
      for (auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
           FAN_EVENT_OK(meta, n); meta = FAN_EVENT_NEXT(meta, n)) {
        if (meta->pid == pid && !held) {
          held = true;
          whileHeld();
        }
        fanotify_response response{meta->fd, FAN_ALLOW};
        if (write(fd_, &response, sizeof response) < 0) {
          // The reader is gone (killed while held): nothing to answer.
        }
        close(meta->fd);
      }
      if (held) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The installer's temporary files in folder.
std::vector<std::string> InstallerTempFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".vt-install-", 0) == 0) names.push_back(name);
  }
  return names;
}

class FaultCycleTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteTestFile(sentinel_ / "keep.txt", "beside the game\n");
    WriteTestFile(sentinel_ / "saves" / "slot1.sav",
                  TestServer::PatternBody(7000));
  }

  // Publishes versions 1 and 2 (with movie: a large file that changes) and
  // installs version 1 with server.txt naming versionServer. Then takes the
  // snapshot of everything outside the game and staging folders.
  void Prepare(const std::string& versionServer, bool movie = false) {
    versions_ = MakeSampleVersions(dir_ / "versions", false);
    if (movie) {
      WriteTestFile(versions_.v1 / kMovie, MovieBytes('1'));
      WriteTestFile(versions_.v2 / kMovie, MovieBytes('2'));
      versions_.fetched.push_back("movies\\intro.pak");
    }
    PublishVersions(versions_, site_);
    InstallGame(versions_.v1, game_, versionServer);
    outsideBefore_ = Outside();
  }

  // Everything below the test's folder but the game and staging folders and
  // the reports the server saves.
  TreeSnapshot Outside() const {
    return SnapshotTree(dir_.path(), {"game", "temp", "reports"});
  }

  std::unique_ptr<ChildProcess> StartUpdater(
      const std::vector<std::string>& args = {}) {
    return StartPlayerUpdater(game_, temp_, false, args);
  }

  // The installer as the hand-off starts it, in the game folder.
  std::unique_ptr<ChildProcess> StartInstaller() {
    ChildOptions options;
    options.program = game_ / "InstallUpdate.exe";
    options.args = {"-INSTALL", staging_.string()};
    options.workingDir = game_;
    options.env = {{"TEMP", temp_.string()}, {"DISPLAY", std::nullopt}};
    return std::make_unique<ChildProcess>(options);
  }

  // Runs the updater until "Update" and presses it; the updater, the
  // installer and the game all end.
  void RunCycle() {
    auto updater = StartUpdater();
    ASSERT_TRUE(updater->WaitForOutput(kUpdateButton, 0, 120s))
        << updater->Output();
    updater->Write("\n");
    EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
    ASSERT_TRUE(updater->WaitForOutputEnd(120s)) << updater->Output();
  }

  // Nothing outside the game and staging folders changed, and every file of
  // the game folder is byte for byte its version 1 or version 2 copy (or
  // one of the files the cycle itself writes there).
  void ExpectOutsideUnchangedAndGameWhole() {
    EXPECT_EQ(SnapshotChanges(outsideBefore_, Outside()),
              std::vector<std::string>{});
    const std::set<std::string> own = {"server.txt", "GameUpdate.log",
                                       "updating.log", "InstallUpdate.exe",
                                       kStartedFile};
    for (const auto& [name, entry] : SnapshotTree(game_)) {
      if (entry.kind == TreeEntry::kFolder || own.count(name) != 0) continue;
      ASSERT_EQ(entry.kind, TreeEntry::kFile) << name;
      // The version trees lie below the test's folder: their digests are
      // in the snapshot taken before.
      const auto v1 = outsideBefore_.find("versions/v1/" + name);
      const auto v2 = outsideBefore_.find("versions/v2/" + name);
      EXPECT_TRUE(
          (v1 != outsideBefore_.end() && entry.digest == v1->second.digest) ||
          (v2 != outsideBefore_.end() && entry.digest == v2->second.digest))
          << "not a whole file of either version: " << name;
    }
  }

  // The next cycle installs version 2 from what the failed one staged,
  // fetching no packed file again, and starts the game.
  void ExpectNextCycleFinishesFromStaged(const PublishServeProcess& serve) {
    const std::size_t fetchedBefore = serve.Output().size();
    ASSERT_NO_FATAL_FAILURE(RunCycle());
    EXPECT_EQ(serve.Output().find("_\"", fetchedBefore), std::string::npos)
        << "downloaded again: " << serve.Output().substr(fetchedBefore);
    ExpectVersion2Installed();
    EXPECT_EQ(ReadTestFile(game_ / kStartedFile), "2\n");
    ExpectOutsideUnchangedAndGameWhole();
  }

  void ExpectVersion2Installed() {
    EXPECT_EQ(TreeDifferences(versions_.v2, game_,
                              {"server.txt", "GameUpdate.log", "updating.log",
                               "InstallUpdate.exe", kStartedFile}),
              std::vector<std::string>{});
  }

  fs::path sentinel_ = dir_ / "beside";
  SampleVersions versions_;
  TreeSnapshot outsideBefore_;
};

// server.txt names a version server that is down: the updater goes on with
// version 0, which the update host does not have.
TEST_F(FaultCycleTest, VersionServerDown) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  std::string down;
  {
    TestServer gone;
    down = gone.hostPort();
  }
  Prepare(down);

  auto updater = StartUpdater();
  ASSERT_NO_FATAL_FAILURE(ExpectFailedThenClosed(
      *updater, Failed("can't connect http://" +
                       BuiltUpdateSettings().UpdateHost + "!")));

  const std::vector<std::string> started = GameUpdateLog();
  EXPECT_TRUE(AnyLineContains(started, "HTTP request 1 failed: http://" + down +
                                           "/getversion eCode: 12029"))
      << ::testing::PrintToString(started);
  EXPECT_FALSE(AnyLineContains(started, "Server version:"));
  const std::vector<std::string> log = UpdatingLog();
  EXPECT_TRUE(AnyLineContains(log, "Updating to version 0"));
  EXPECT_TRUE(!fs::exists(reports_) || fs::is_empty(reports_));
  EXPECT_NE(serve.Output().find("/update/0/filelist"), std::string::npos);
  ExpectOutsideUnchangedAndGameWhole();
  EXPECT_EQ(TreeDifferences(versions_.v1, game_,
                            {"server.txt", "GameUpdate.log", "updating.log",
                             "InstallUpdate.exe"}),
            std::vector<std::string>{});
}

// Version servers that answer without end: one byte every 20 s, or an
// answer that never stops. The version request ends (the trickle within a
// minute, the flood at its 4 KiB limit), the log keeps a short line, and the
// run goes on with version 0 as when the server is down.
class EndlessVersionAnswerTest : public FaultCycleTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(EndlessVersionAnswerTest, EndsAndGoesOnWithVersion0) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  {
    const bool trickle = GetParam();
    TestServer version;
    version.Get("/getversion", [&version, trickle](const httplib::Request&,
                                                   httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain",
          [&version, trickle](std::size_t, httplib::DataSink& sink) {
            if (trickle && !version.SleepUnlessStopping(20s)) return false;
            const std::string piece = trickle ? "5" : std::string(65536, '5');
            return sink.write(piece.data(), piece.size());
          });
    });
    Prepare(version.hostPort());
    const auto start = std::chrono::steady_clock::now();

    auto updater = StartUpdater();
    ASSERT_NO_FATAL_FAILURE(
        ExpectFailedThenClosed(*updater,
                               Failed("can't connect http://" +
                                      BuiltUpdateSettings().UpdateHost + "!"),
                               90s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    const std::vector<std::string> started = GameUpdateLog();
    EXPECT_TRUE(AnyLineContains(
        started, trickle ? "HTTP request 1 timed out: "
                         : "HTTP request 1 refused: body over 4096 bytes"))
        << ::testing::PrintToString(started);
    EXPECT_FALSE(AnyLineContains(started, "Server version:"));
    for (const std::string& line : started) EXPECT_LT(line.size(), 400u);
    EXPECT_TRUE(AnyLineContains(UpdatingLog(), "Updating to version 0"));
    ExpectOutsideUnchangedAndGameWhole();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, EndlessVersionAnswerTest,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Trickle" : "Flood";
                         });

// A version server whose answer sends one header line every 2 s and never
// ends its headers: each line would restart the receive time-out, but the
// version request's 15 s count from its start and end it. The run goes on
// with version 0 as when the server is down.
TEST_F(FaultCycleTest, VersionServerTricklesHeaderLines) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  HeaderTrickleServer version(2s);
  Prepare(version.hostPort());
  const auto start = std::chrono::steady_clock::now();

  auto updater = StartUpdater();
  ASSERT_NO_FATAL_FAILURE(ExpectFailedThenClosed(
      *updater,
      Failed("can't connect http://" + BuiltUpdateSettings().UpdateHost + "!"),
      90s));
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("held_ms", static_cast<int>(held.count()));
  EXPECT_LT(held, 60s);

  const std::vector<std::string> started = GameUpdateLog();
  EXPECT_TRUE(AnyLineContains(started, "HTTP request 1 timed out: 0 bytes in "))
      << ::testing::PrintToString(started);
  EXPECT_FALSE(AnyLineContains(started, "Server version:"));
  EXPECT_TRUE(AnyLineContains(UpdatingLog(), "Updating to version 0"));
  ExpectOutsideUnchangedAndGameWhole();
}

// The update host accepts the connection and never answers: the real
// receive time-out (30 s) ends the wait.
TEST_F(FaultCycleTest, UpdateHostStallsPastTheTimeOut) {
  SilentListener silent(updatePort_);
  ASSERT_TRUE(silent.listening());
  Prepare("127.0.0.1:1");
  const auto start = std::chrono::steady_clock::now();

  auto updater = StartUpdater({"2"});
  ASSERT_NO_FATAL_FAILURE(ExpectFailedThenClosed(
      *updater,
      Failed("can't connect http://" + BuiltUpdateSettings().UpdateHost + "!"),
      90s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);

  EXPECT_TRUE(
      AnyLineContains(UpdatingLog(), "HTTP request 1 failed: http://" +
                                         BuiltUpdateSettings().UpdateHost +
                                         "/update/2/filelist eCode: 12002"))
      << ::testing::PrintToString(UpdatingLog());
  ExpectOutsideUnchangedAndGameWhole();
}

// The game folder cannot be written (a read-only mount) and there is no
// pkexec to ask for the rights: the updater downloads into the staging
// folder as usual, but its log cannot be made there; "Update" then says in
// the window that it cannot install instead of starting an installer that
// must fail, and nothing is started. Once the folder can be written again,
// the next run installs version 2 from what is staged, without downloading
// again.
TEST_F(FaultCycleTest, ReadOnlyGameFolder) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(serve.hostPort());
  const TreeSnapshot gameBefore = SnapshotTree(game_);
  {
    BindMount readOnly(game_, true);
    if (!readOnly.mounted()) GTEST_SKIP() << "cannot mount here (not root?)";
    ScopedEnv path("PATH", "/nonexistent");

    auto updater = StartUpdater();
    ASSERT_TRUE(updater->WaitForOutput(kUpdateButton, 0, 120s))
        << updater->Output();
    EXPECT_NE(updater->Output().find(kComplete), std::string::npos);
    updater->Write("\n");
    ASSERT_NO_FATAL_FAILURE(ExpectFailedThenClosed(
        *updater, Failed("can't write to the game folder, please try as "
                         "administrator.")));
    ASSERT_TRUE(updater->WaitForOutputEnd(120s)) << updater->Output();
    EXPECT_EQ(updater->Output().find("Vellumtide 1 started"), std::string::npos)
        << updater->Output();
  }
  EXPECT_EQ(SnapshotChanges(gameBefore, SnapshotTree(game_)),
            std::vector<std::string>{});
  for (const std::string& name : versions_.fetched) {
    EXPECT_TRUE(fs::exists(ListNamePath(staging_, name))) << name;
  }
  ExpectOutsideUnchangedAndGameWhole();

  ExpectNextCycleFinishesFromStaged(serve);
}

// A game file that cannot be replaced (a mount point, as a file held open
// by the running game is on Windows): the installer logs its move, keeps
// its staged copy, skips the later folders of that level and starts the
// game. Every file stays whole; the next run installs the rest.
TEST_F(FaultCycleTest, AGameFileThatCannotBeReplaced) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(serve.hostPort());
  const std::string pinnedName = versions_.fetched.front();
  const fs::path pinned = ListNamePath(game_, pinnedName);
  {
    BindMount pin(pinned, false);
    if (!pin.mounted()) GTEST_SKIP() << "cannot mount here (not root?)";
    RunCycle();
    EXPECT_EQ(ReadTestFile(pinned),
              ReadTestFile(ListNamePath(versions_.v1, pinnedName)));
    EXPECT_EQ(ReadTestFile(ListNamePath(staging_, pinnedName)),
              ReadTestFile(ListNamePath(versions_.v2, pinnedName)));
    const std::vector<std::string> install = GameUpdateLog();
    EXPECT_TRUE(AnyLineContains(
        install, "Moving: " + ListNamePath(staging_, pinnedName).string() +
                     " -> " + pinned.string()))
        << ::testing::PrintToString(install);
    EXPECT_EQ(install.back(), "Launching vellumtide...");
    EXPECT_EQ(ReadTestFile(game_ / kStartedFile).size(), 2u) << "started once";
    ExpectOutsideUnchangedAndGameWhole();
  }
  fs::remove(game_ / kStartedFile);
  RunCycle();
  ExpectVersion2Installed();
  ExpectOutsideUnchangedAndGameWhole();
}

// The installer is killed (SIGKILL) in the middle of copying a 64 MiB file:
// its read of the staged file is held (fanotify) until the kill has landed.
// No game file is half-written: the file being copied keeps its old content
// whole, and the new one stays staged. Running the updater again finds
// everything staged or installed, downloads nothing, and its installer
// finishes the job and clears away the temporary file the killed one left.
TEST_F(FaultCycleTest, InstallerKilledHalfWayThenRunAgain) {
  PublishServeProcess serve(site_, reports_, updatePort_);
  Prepare(serve.hostPort(), true);
  {
    auto updater = StartUpdater();
    ASSERT_TRUE(updater->WaitForOutput(kUpdateButton, 0, 180s))
        << updater->Output();
    updater->CloseInput();  // closes the window: nothing installed yet
    EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
  }
  ASSERT_EQ(fs::file_size(staging_ / kMovie), kMovieSize);

  {
    ReadGate gate(staging_ / kMovie);
    if (!gate.ok()) GTEST_SKIP() << "no fanotify here (not root?)";
    auto installer = StartInstaller();
    std::vector<std::string> tempWhileCopying;
    const bool held = gate.HoldNextRead(
        installer->pid(),
        [&] {
          tempWhileCopying = InstallerTempFiles(game_ / "movies");
          installer->Signal(SIGKILL);
        },
        60s);
    ASSERT_TRUE(held) << installer->Output();
    const std::optional<int> status = installer->Wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_EQ(tempWhileCopying.size(), 1u) << "killed while copying the movie";
  }
  EXPECT_EQ(InstallerTempFiles(game_ / "movies").size(), 1u);
  EXPECT_EQ(FileDigest(game_ / kMovie), FileDigest(versions_.v1 / kMovie));
  EXPECT_EQ(FileDigest(staging_ / kMovie), FileDigest(versions_.v2 / kMovie));
  EXPECT_FALSE(fs::exists(game_ / kStartedFile));

  ExpectNextCycleFinishesFromStaged(serve);
}

}  // namespace
}  // namespace vellumtide
