// vellumtide-publish push against real endpoints on 127.0.0.1: an
// S3-compatible one (moto_server) and an SFTP origin (rclone serve sftp,
// with rclone serve http in front for the players), each started and
// stopped by the test. rclone reaches them through RCLONE_CONFIG_<NAME>_*
// variables only: no user's configuration is read.
//
// The players' side is an updater built with its update host written with a
// path, 127.0.0.1:8473/bucket, as an update host behind path-style S3 URLs
// is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/e2e_fixture.h"
#include "support/nginx_server.h"
#include "support/own_network.h"
#include "support/publish_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pathed updater's update host: 127.0.0.1:kHttpPort/kBucket.
constexpr int kHttpPort = 8473;
constexpr char kBucket[] = "bucket";

fs::path PathedUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-pathed";
}

// The program called name in PATH; empty when there is none.
fs::path FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string RunToEnd(const fs::path& program,
                     const std::vector<std::string>& args) {
  ChildProcess child({program, args, {}, {}, false});
  EXPECT_TRUE(ExitedWith(child.Wait(60s), 0)) << child.Output();
  child.WaitForOutputEnd();
  return child.Output();
}

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A remote that push reaches, with the servers behind it.
struct Endpoint {
  std::string remote;  // as push is given it
  // Where its files lie on this machine, when they do; empty otherwise.
  fs::path storage;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::vector<std::unique_ptr<ChildProcess>> servers;
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rclone_ = FindProgram("rclone");
    if (rclone_.empty()) {
      GTEST_SKIP() << "rclone is not installed (scripts/deps suite)";
    }
    const std::string why =
        EnterOwnNetwork("127.0.0.1:" + std::to_string(kHttpPort));
    if (!why.empty()) GTEST_SKIP() << why;
    // Nothing of the user's: no configuration, no cache, no CA bundle that
    // would replace the system's for S3.
    env_.push_back(std::make_unique<ScopedEnv>(
        "RCLONE_CONFIG", (dir_ / "rclone.conf").string()));
    env_.push_back(std::make_unique<ScopedEnv>(
        "RCLONE_CACHE_DIR", (dir_ / "rclone-cache").string()));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_CA_BUNDLE", std::nullopt));
    // What a killed push leaves in its temporary folder goes with the test's.
    fs::create_directories(dir_ / "tmp");
    env_.push_back(
        std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string()));
    versions_ = MakeSampleVersions(dir_.path(), false);
    PublishVersions(versions_, site_);
  }

  void Set(Endpoint& e, const std::string& name, const std::string& value) {
    e.env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // moto_server on kHttpPort; players read path-style URLs from it.
  std::unique_ptr<Endpoint> StartS3() {
    const fs::path moto = FindProgram("moto_server");
    if (moto.empty()) return nullptr;
    auto e = std::make_unique<Endpoint>();
    e->servers.push_back(std::make_unique<ChildProcess>(
        ChildOptions{moto,
                     {"-H", "127.0.0.1", "-p", std::to_string(kHttpPort)},
                     {},
                     {},
                     false}));
    EXPECT_TRUE(WaitUntil([] { return LoopbackPortListens(kHttpPort); }, 60s))
        << e->servers.back()->Output();
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"TYPE", "s3"},
             {"PROVIDER", "Other"},
             {"ENDPOINT", "http://127.0.0.1:" + std::to_string(kHttpPort)},
             {"ACCESS_KEY_ID", "vellumtide"},
             {"SECRET_ACCESS_KEY", "vellumtide-secret"},
             {"REGION", "us-east-1"},
             // Players read the objects without credentials.
             {"ACL", "public-read"}}) {
      Set(*e, "RCLONE_CONFIG_MOTO_" + name, value);
    }
    e->remote = std::string("moto:") + kBucket;
    RunToEnd(rclone_, {"mkdir", e->remote});
    return e;
  }

  // rclone serve sftp over a folder, and rclone serve http over the same
  // folder on kHttpPort for the players; neither caches the folder's
  // listing, which the tests change behind them.
  std::unique_ptr<Endpoint> StartSftp() {
    auto e = std::make_unique<Endpoint>();
    const fs::path root = dir_ / "sftp-root";
    e->storage = root / kBucket;
    fs::create_directories(e->storage);
    sftpPort_ = FreeLoopbackPort();
    e->servers.push_back(std::make_unique<ChildProcess>(ChildOptions{
        rclone_,
        {"serve", "sftp", root.string(), "--addr",
         "127.0.0.1:" + std::to_string(sftpPort_), "--user", "studio", "--pass",
         kSftpPassword, "--dir-cache-time", "0s"},
        {},
        {},
        false}));
    e->servers.push_back(std::make_unique<ChildProcess>(ChildOptions{
        rclone_,
        {"serve", "http", root.string(), "--addr",
         "127.0.0.1:" + std::to_string(kHttpPort), "--dir-cache-time", "0s"},
        {},
        {},
        false}));
    EXPECT_TRUE(WaitUntil(
        [this] {
          return LoopbackPortListens(sftpPort_) &&
                 LoopbackPortListens(kHttpPort);
        },
        30s));
    obscured_ = RunToEnd(rclone_, {"obscure", kSftpPassword});
    obscured_.erase(obscured_.find_last_not_of("\r\n") + 1);
    for (const auto& [name, value] :
         std::map<std::string, std::string>{{"TYPE", "sftp"},
                                            {"HOST", "127.0.0.1"},
                                            {"PORT", std::to_string(sftpPort_)},
                                            {"USER", "studio"},
                                            {"PASS", obscured_}}) {
      Set(*e, "RCLONE_CONFIG_ORIGIN_" + name, value);
    }
    e->remote = std::string("origin:") + kBucket;
    return e;
  }

  PublishRun Push(const Endpoint& e, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"push", site_.string(), e.remote};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublishProgram(args);
  }

  std::string Get(const std::string& path,
                  std::string* cacheControl = nullptr) {
    httplib::Client client("127.0.0.1", kHttpPort);
    const auto res = client.Get(("/" + std::string(kBucket) + path).c_str());
    if (!res || res->status != 200) return "<" + path + " not served>";
    if (cacheControl) *cacheControl = res->get_header_value("Cache-Control");
    return res->body;
  }

  // Version 1 installed for a player whose server.txt names the pathed
  // host; the pathed updater updates it to the version pushed.
  void UpdateThroughTheEndpoint() {
    const fs::path game = dir_ / "game";
    const fs::path temp = dir_ / "temp";
    fs::create_directories(temp);
    InstallGame(versions_.v1, game,
                "127.0.0.1:" + std::to_string(kHttpPort) + "/" + kBucket);
    auto updater =
        StartPlayerUpdater(game, temp, false, {}, PathedUpdaterBinary());
    ASSERT_TRUE(updater->WaitForOutput(kUpdateButton, 0, 60s))
        << updater->Output();
    updater->Write("\n");
    EXPECT_TRUE(ExitedWith(updater->Wait(), 0)) << updater->Output();
    ASSERT_TRUE(updater->WaitForOutputEnd());
    EXPECT_EQ(TreeDifferences(versions_.v2, game,
                              {"server.txt", "GameUpdate.log", "updating.log",
                               "InstallUpdate.exe", kStartedFile}),
              std::vector<std::string>());
    EXPECT_EQ(ReadTestFile(game / kStartedFile), "2\n");
  }

  // The packed files of SITE's version 2.
  std::size_t PackedCountOfVersion2() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(site_ / "update/2")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.back() == '_') ++n;
    }
    return n;
  }

  static constexpr char kSftpPassword[] = "sftp-password-of-the-studio";
  fs::path rclone_;
  TempDir dir_;
  fs::path site_ = dir_ / "site";
  SampleVersions versions_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  int sftpPort_ = 0;
  std::string obscured_;
};

TEST_F(PushTest, PushedVersionsReachThePlayers) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Endpoint>()> start;
    bool keepsHeaders;
  } cases[] = {
      {"S3", [this] { return StartS3(); }, true},
      {"SFTP", [this] { return StartSftp(); }, false},
  };
  const std::size_t packed = PackedCountOfVersion2();
  std::string missing;  // endpoints whose server program is not installed
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "game");
    fs::remove_all(dir_ / "temp");
    std::unique_ptr<Endpoint> endpoint = c.start();
    if (!endpoint) {
      missing += std::string(c.name) +
                 ": moto_server is not in PATH (Python package moto, with "
                 "its server extra); ";
      continue;
    }
    const PublishRun first = Push(*endpoint, {"--version", "1"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const PublishRun second = Push(*endpoint);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("Pushing version 2 to " + endpoint->remote +
                              ": " + std::to_string(packed) + " of " +
                              std::to_string(packed) + " packed files"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("now answers 2;"), std::string::npos);

    std::string cacheControl;
    EXPECT_EQ(Get("/getversion", &cacheControl), "2;");
    if (c.keepsHeaders) {
      EXPECT_EQ(cacheControl, "no-store");
    }
    EXPECT_EQ(Get("/update/2/filelist", &cacheControl),
              ReadTestFile(site_ / "update/2/filelist"));
    if (c.keepsHeaders) {
      EXPECT_EQ(cacheControl, "no-store");
    }
    EXPECT_EQ(Get("/update/2/Vellumtide.exe_", &cacheControl),
              ReadTestFile(site_ / "update/2/Vellumtide.exe_"));
    if (c.keepsHeaders) {
      EXPECT_EQ(cacheControl, "public, max-age=31536000, immutable");
    }

    // Again: nothing is missing, so nothing is sent.
    const PublishRun again = Push(*endpoint);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find(": 0 of " + std::to_string(packed) +
                             " packed files to send"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("already answered 2;"), std::string::npos);

    UpdateThroughTheEndpoint();
  }
  // The other endpoints have run; a failure among them still fails the test.
  if (!missing.empty()) GTEST_SKIP() << missing;
}

// What a player could find wrong on the SFTP origin at one moment: a
// getversion whose list is missing, or a list naming a packed file that is
// missing or not the site's. "" when there is nothing.
std::string Violation(const fs::path& storage, const fs::path& site) {
  std::error_code ec;
  const std::string answer = fs::exists(storage / "getversion", ec)
                                 ? ReadTestFile(storage / "getversion")
                                 : "";
  const std::string named = answer.substr(0, answer.find(';'));
  if (!named.empty() && !fs::exists(storage / "update" / named / "filelist")) {
    return "getversion names " + named + " without its list";
  }
  for (fs::directory_iterator it(storage / "update", ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path list = it->path() / "filelist";
    if (!fs::exists(list, ec)) continue;
    const std::string text = ReadTestFile(list);
    const fs::path siteFolder = site / "update" / it->path().filename();
    std::string previous;
    // Whole lines only: the list may be being written.
    for (std::size_t pos = 0, nl;
         (nl = text.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
      const std::string line = text.substr(pos, nl - pos);
      const std::size_t star = line.find('*');
      const std::size_t semi = line.find(';');
      std::string name = line.substr(0, semi);
      if (star != std::string::npos && star < semi) {
        name = previous.substr(0, std::stoul(line.substr(0, star))) +
               line.substr(star + 1, semi - star - 1);
      }
      previous = name;
      std::replace(name.begin(), name.end(), '\\', '/');
      const fs::path packed = it->path() / (name + "_");
      if (!fs::exists(packed, ec) ||
          FileDigest(packed) != FileDigest(siteFolder / (name + "_"))) {
        return list.string() + " names " + name + ", which is not there whole";
      }
    }
  }
  return "";
}

// Watches storage from construction to destruction; the first violation
// seen.
class Checker {
 public:
  Checker(fs::path storage, fs::path site)
      : thread_([this, storage, site](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::string v = Violation(storage, site);
            ++polls_;
            if (!v.empty()) {
              std::lock_guard<std::mutex> lock(mutex_);
              if (first_.empty()) first_ = v;
            }
          }
        }) {}
  std::string first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }
  int polls() const { return polls_; }

 private:
  std::mutex mutex_;
  std::string first_;
  std::atomic<int> polls_{0};
  std::jthread thread_;
};

// A push killed at each step of version 2, with a checker watching the
// origin's files throughout; the run after it completes and sends only what
// is missing.
TEST_F(PushTest, APushKilledAtAnyStepLeavesNoHalfVersionAndCompletes) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  const fs::path wrapper = dir_ / "rclone-killing";
  const struct {
    const char* name;
    // After the Nth command that sends (the lock is the first); 0: during
    // the first copy.
    int killAfter;
  } cases[] = {
      {"while the packed files go", 0}, {"after the lock", 1},
      {"after the packed files", 2},    {"after the list", 3},
      {"after getversion", 4},
  };
  const std::size_t packed = PackedCountOfVersion2();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage);
    fs::create_directories(storage);
    // rclone, with the push that runs it killed at the chosen point.
    const std::string during =
        "if [ \"$1\" = copy ] && [ ! -e \"$0.during\" ]; then\n"
        "  echo 1 > \"$0.during\"\n"
        "  " +
        rclone_.string() +
        " \"$@\" --bwlimit 20k &\n"
        "  sleep 1; kill -9 \"$PPID\" $!; exit 1\n"
        "fi\n";
    WriteTestFile(wrapper,
                  "#!/bin/sh\n" + (c.killAfter == 0 ? during : "") +
                      rclone_.string() +
                      " \"$@\"\nstatus=$?\n"
                      "case \"$1\" in copy|copyto)\n"
                      "  n=$(( $(cat \"$0.count\" 2>/dev/null || echo 0) + 1 "
                      "))\n"
                      "  echo \"$n\" > \"$0.count\"\n"
                      "  [ \"$n\" -eq " +
                      std::to_string(c.killAfter) +
                      " ] && kill -9 \"$PPID\"\n"
                      "esac\nexit $status\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::remove(dir_ / "rclone-killing.count");
    fs::remove(dir_ / "rclone-killing.during");

    Checker checker(storage, site_);
    ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
    const TreeSnapshot before = SnapshotTree(storage);
    const PublishRun killed = Push(*endpoint, {"--rclone", wrapper.string()});
    EXPECT_EQ(killed.exitCode, -1) << killed.out << killed.err;
    if (c.killAfter < 4) {
      EXPECT_EQ(ReadTestFile(storage / "getversion"), "1;");
    }
    std::size_t there = 0;
    // Killed after the lock, nothing of version 2 is there.
    std::error_code none;
    for (const auto& e : fs::recursive_directory_iterator(
             storage / "update/2", fs::directory_options::none, none)) {
      const std::string rel = fs::relative(e.path(), storage).string();
      if (e.is_regular_file() && rel.back() == '_' &&
          FileDigest(e.path()) == FileDigest(site_ / rel)) {
        ++there;
      }
    }
    if (c.killAfter >= 2) {
      EXPECT_EQ(there, packed);
    }

    const PublishRun rerun = Push(*endpoint);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    EXPECT_NE(rerun.out.find(": " + std::to_string(packed - there) + " of " +
                             std::to_string(packed) + " packed files"),
              std::string::npos)
        << rerun.out;
    EXPECT_EQ(ReadTestFile(storage / "getversion"), "2;");
    EXPECT_EQ(Violation(storage, site_), "");
    EXPECT_GT(checker.polls(), 0);
    EXPECT_EQ(checker.first(), "");
    EXPECT_NE(SnapshotTree(storage), before);
  }
}

TEST_F(PushTest, RefusalsSendNothing) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  const std::string closed =
      ":sftp,host=127.0.0.1,port=" + std::to_string(FreeLoopbackPort()) +
      ",user=studio,pass=" + obscured_ + ":" + kBucket;
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string remote;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"a version below the remote's",
       [&] { ASSERT_EQ(Push(*endpoint).exitCode, 0); },
       endpoint->remote,
       {"--version", "1"},
       "already answers version 2; version 1 is not above it"},
      {"other content under a published name",
       [&] {
         ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
         WriteTestFile(storage / "update/2/Vellumtide.exe_", "not the same");
       },
       endpoint->remote,
       {},
       "update/2/Vellumtide.exe_ holds other content than the site's"},
      {"a remote that cannot be reached",
       [] {},
       closed,
       {},
       "cannot list :sftp,host=127.0.0.1,port="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage);
    fs::create_directories(storage);
    c.prepare();
    const TreeSnapshot before = SnapshotTree(storage);
    std::vector<std::string> args = {"push", site_.string(), c.remote};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PublishRun r = RunPublishProgram(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(obscured_), std::string::npos) << r.err;
    EXPECT_EQ(SnapshotChanges(before, SnapshotTree(storage)),
              std::vector<std::string>());
  }
}

// The site's chain of roots goes with it, and a root once published never
// changes: a remote root of other bytes, or one the site lacks, refuses the
// push before anything is sent.
TEST_F(PushTest, TheChainOfRootsGoesWithTheSiteAndNeverChanges) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  RunPublishTool({"root-publish", site_.string(),
                  (fs::path(VT_TEST_ROOT_DIR) / "root1").string()});
  const std::string root1 = ReadTestFile(site_ / "root/1");
  const PublishRun dry = Push(*endpoint, {"--version", "1", "--dry-run"});
  EXPECT_NE(dry.out.find("\n  root/1\n"), std::string::npos) << dry.out;
  ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
  EXPECT_EQ(Get("/root/1"), root1);

  const struct {
    const char* name;
    fs::path file;
    std::string says;
  } cases[] = {
      {"other bytes", storage / "root/1",
       "root/1 holds other content than the site's"},
      {"a root the site lacks", storage / "root/2",
       "root/2 is not in the site's chain of roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(c.file, root1 + "\n");
    const TreeSnapshot before = SnapshotTree(storage);
    const PublishRun r = Push(*endpoint);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(SnapshotChanges(before, SnapshotTree(storage)),
              std::vector<std::string>());
    if (c.file.filename() == "1") {
      WriteTestFile(c.file, root1);
    } else {
      fs::remove(c.file);
    }
  }
  ASSERT_EQ(Push(*endpoint).exitCode, 0);
  EXPECT_EQ(Get("/getversion"), "2;");
}

// --dry-run reads the remote and names what a push would send, sending
// nothing.
TEST_F(PushTest, ADryRunNamesWhatWouldGoAndSendsNothing) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
  WriteTestFile(endpoint->storage / "update/2/Vellumtide.exe_",
                ReadTestFile(site_ / "update/2/Vellumtide.exe_"));
  const TreeSnapshot before = SnapshotTree(endpoint->storage);
  const PublishRun r = Push(*endpoint, {"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::size_t packed = PackedCountOfVersion2();
  EXPECT_NE(r.out.find("Would push version 2 to origin:bucket: " +
                       std::to_string(packed - 1) + " of " +
                       std::to_string(packed) + " packed files"),
            std::string::npos)
      << r.out;
  for (const char* line : {"\n  update/2/filelist\n", "\n  getversion\n",
                           "\n  update/2/version.txt_\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(r.out.find("update/2/Vellumtide.exe_"), std::string::npos);
  EXPECT_EQ(SnapshotChanges(before, SnapshotTree(endpoint->storage)),
            std::vector<std::string>());
}

// On a terminal a progress line is drawn and cleared before the step lines;
// --quiet draws none.
TEST_F(PushTest, ProgressOnATerminalOnly) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "progress");
    fs::remove_all(endpoint->storage);
    fs::create_directories(endpoint->storage);
    ChildOptions o;
    o.program = PublishBinary();
    o.args = {"push", site_.string(), endpoint->remote};
    if (quiet) o.args.push_back("--quiet");
    o.terminal = true;
    ChildProcess push(o);
    EXPECT_TRUE(ExitedWith(push.Wait(120s), 0)) << push.Output();
    ASSERT_TRUE(push.WaitForOutputEnd());
    const std::string out = push.Output();
    const std::size_t drawn = out.rfind("\rPushing ");
    const std::size_t report = out.find("Pushing version 2 to origin:bucket");
    ASSERT_NE(report, std::string::npos) << out;
    if (quiet) {
      EXPECT_EQ(drawn, std::string::npos) << out;
    } else {
      ASSERT_NE(drawn, std::string::npos) << out;
      EXPECT_LT(drawn, report);
    }
    EXPECT_NE(out.find("now answers 2;"), std::string::npos) << out;
  }
}

// --prune KEEP keeps the newest KEEP versions and the current one, and
// removes the others only once getversion is a day old.
TEST_F(PushTest, PruneWaitsForTheGraceAndKeepsTheCurrent) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  auto age = [&](std::chrono::hours hours) {
    fs::last_write_time(storage / "getversion",
                        fs::file_time_type::clock::now() - hours);
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string says;
    bool version1Stays;
  } cases[] = {
      {"getversion changed an hour ago",
       [&] { age(1h); },
       {"--prune", "1"},
       "Kept version 1 on origin:bucket: getversion changed less than 24 "
       "hours ago",
       true},
      {"a dry run",
       [&] { age(25h); },
       {"--prune", "1", "--dry-run"},
       "Would remove version 1 from origin:bucket",
       true},
      {"getversion changed a day ago",
       [&] { age(25h); },
       {"--prune", "1"},
       "Removed version 1 from origin:bucket",
       false},
      {"the current version is older than the newest",
       [&] {
         WriteTestFile(storage / "getversion", "1;");
         age(25h);
       },
       {"--prune", "1", "--version", "1"},
       "getversion on origin:bucket already answered 1;",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage);
    fs::create_directories(storage);
    ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
    ASSERT_EQ(Push(*endpoint).exitCode, 0);
    c.prepare();
    const PublishRun r = Push(*endpoint, c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(storage / "update/1/filelist"), c.version1Stays);
    EXPECT_TRUE(fs::exists(storage / "update/2/filelist"));
    EXPECT_EQ(Violation(storage, site_), "");
  }
}

// An rclone at path that runs script (shell lines, "$@" is rclone's
// arguments) before the real one.
void WriteRcloneWrapper(const fs::path& path, const fs::path& rclone,
                        const std::string& script) {
  WriteTestFile(
      path, "#!/bin/sh\n" + script + "exec " + rclone.string() + " \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Two pushes at once: the second finds the first's lock and refuses; and a
// push that finds getversion moved above its version by the time it would
// write it (another push that broke the lock) leaves it there.
TEST_F(PushTest, RacingPushesNeverMoveTheRemoteBack) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);

  const fs::path slow = dir_ / "rclone-slow";
  WriteRcloneWrapper(slow, rclone_, "[ \"$1\" = copy ] && sleep 4\n");
  ChildProcess first(
      {PublishBinary(),
       {"push", site_.string(), endpoint->remote, "--rclone", slow.string()},
       {},
       {},
       false});
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(storage / ".vellumtide-push-lock"); }, 60s));
  const PublishRun second = Push(*endpoint);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(Lines(second.err), 1u) << second.err;
  EXPECT_NE(second.err.find("origin:bucket is locked by the push of "),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(" seconds old); if no push runs there any more, "
                            "break the lock with --force (nothing sent)"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(ExitedWith(first.Wait(120s), 0)) << first.Output();
  EXPECT_EQ(ReadTestFile(storage / "getversion"), "2;");
  EXPECT_FALSE(fs::exists(storage / ".vellumtide-push-lock"));

  // Version 3 lands while version 2 sends its files.
  fs::remove_all(storage);
  fs::create_directories(storage);
  ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
  const fs::path overtaken = dir_ / "rclone-overtaken";
  WriteRcloneWrapper(overtaken, rclone_,
                     "[ \"$1\" = copy ] && printf '3;' > " +
                         (storage / "getversion").string() + "\n");
  const PublishRun late = Push(*endpoint, {"--rclone", overtaken.string()});
  EXPECT_EQ(late.exitCode, 1);
  EXPECT_NE(late.err.find("origin:bucket now answers version 3, which another "
                          "push sent meanwhile; version 2 is not above it "
                          "(getversion left as it was)"),
            std::string::npos)
      << late.err;
  EXPECT_EQ(ReadTestFile(storage / "getversion"), "3;");
  EXPECT_FALSE(fs::exists(storage / ".vellumtide-push-lock"));
}

// A lock that no push of this machine left stays until --force, which says
// whose it was and how old.
TEST_F(PushTest, AStaleLockIsBrokenOnlyByForce) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  const fs::path lock = storage / ".vellumtide-push-lock";
  WriteTestFile(lock,
                "owner studio@build-7 pid 4242\nboot elsewhere\ntoken 1\n");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 3h);
  const TreeSnapshot before = SnapshotTree(storage);
  const PublishRun refused = Push(*endpoint);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("origin:bucket is locked by the push of "
                             "studio@build-7 pid 4242 (3 hours old)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(SnapshotChanges(before, SnapshotTree(storage)),
            std::vector<std::string>());

  const PublishRun forced = Push(*endpoint, {"--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.out.find("Broke the lock of studio@build-7 pid 4242 on "
                            "origin:bucket (3 hours old)\n"),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(ReadTestFile(storage / "getversion"), "2;");
  EXPECT_FALSE(fs::exists(lock));
}

// After resign, push replaces the remote's signature with the renewed one
// (the list is the same bytes); a list cut short in place by a stopped push
// is sent again while getversion does not name its version.
TEST_F(PushTest, RenewedSignaturesAndListsCutShortArePushed) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  const fs::path signedSite = dir_ / "signed-site";
  PublishVersions(versions_, signedSite, {"--sign", VT_TEST_SIGNING_KEY});
  auto push = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"push", signedSite.string(),
                                     endpoint->remote};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunPublishProgram(args);
  };
  ASSERT_EQ(push({"--version", "1"}).exitCode, 0);
  // Version 2's list cut short in place, its packed files all there.
  ASSERT_EQ(push({}).exitCode, 0);
  WriteTestFile(storage / "getversion", "1;");
  const std::string list = ReadTestFile(signedSite / "update/2/filelist");
  WriteTestFile(storage / "update/2/filelist", list.substr(0, list.size() / 2));
  const PublishRun rerun = push({});
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  EXPECT_EQ(ReadTestFile(storage / "update/2/filelist"), list);
  EXPECT_EQ(ReadTestFile(storage / "getversion"), "2;");

  const PublishRun resign =
      RunPublishProgram({"resign", signedSite.string(), "--version", "2",
                         "--key", VT_TEST_SIGNING_KEY, "--expires", "30"});
  ASSERT_EQ(resign.exitCode, 0) << resign.err;
  const std::string renewed =
      ReadTestFile(signedSite / "update/2/filelist.sig");
  ASSERT_NE(ReadTestFile(storage / "update/2/filelist.sig"), renewed);
  const PublishRun after = push({});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_NE(after.out.find("Replaced update/2/filelist.sig with its renewed "
                           "signature\n"),
            std::string::npos)
      << after.out;
  EXPECT_EQ(ReadTestFile(storage / "update/2/filelist.sig"), renewed);
  EXPECT_EQ(ReadTestFile(storage / "update/2/filelist"), list);

  // A signature for other list bytes is still other content.
  WriteTestFile(storage / "update/2/filelist", list + "x");
  const PublishRun other = push({});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_NE(other.err.find("holds other content than the site's"),
            std::string::npos)
      << other.err;
}

// A packed file damaged in SITE (one that pack took from the earlier
// version, say) is found before anything is sent.
TEST_F(PushTest, ADamagedPackedFileIsRefusedBeforeAnythingIsSent) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path storage = endpoint->storage;
  ASSERT_EQ(Push(*endpoint, {"--version", "1"}).exitCode, 0);
  const fs::path packed = site_ / "update/2/Vellumtide.exe_";
  std::string bytes = ReadTestFile(packed);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
  fs::remove(packed);  // a hard link's other name keeps its bytes
  WriteTestFile(packed, bytes);
  const TreeSnapshot before = SnapshotTree(storage);
  const PublishRun r = Push(*endpoint);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("version 2 in " + site_.string() + " does not verify: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(nothing sent)"), std::string::npos) << r.err;
  EXPECT_EQ(SnapshotChanges(before, SnapshotTree(storage)),
            std::vector<std::string>());
}

// A connection string with the SFTP password in it: the push works, and the
// password is in no argv of rclone and in nothing push prints.
TEST_F(PushTest, ASecretInTheRemoteStringStaysSecret) {
  std::unique_ptr<Endpoint> endpoint = StartSftp();
  const fs::path recording = dir_ / "rclone-recording";
  WriteRcloneWrapper(recording, rclone_,
                     "printf '%s\\n' \"$@\" >> \"$0.argv\"\n");
  const std::string remote =
      ":sftp,host=127.0.0.1,port=" + std::to_string(sftpPort_) +
      ",user=studio,pass=" + obscured_ + ":" + kBucket;
  const PublishRun r =
      RunPublishProgram({"push", site_.string(), remote, "--rclone",
                         recording.string(), "--version", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTestFile(endpoint->storage / "getversion"), "1;");
  EXPECT_NE(r.out.find(",user=studio,pass=***:bucket"), std::string::npos)
      << r.out;
  const std::string argv = ReadTestFile(dir_ / "rclone-recording.argv");
  EXPECT_NE(argv.find(",user=studio:bucket"), std::string::npos) << argv;
  for (const std::string& text : {argv, r.out, r.err}) {
    EXPECT_EQ(text.find(obscured_), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vellumtide
