// The update engine against an update host that misbehaves on purpose and
// against file systems that fail, tick by tick in this process. Each row
// checks what the player sees, what the log says and what the failure
// report carries, and proves that the game folder and a sentinel folder
// beside it are untouched and that the staging folder holds only whole
// files of the new version. The rows that need the real programs (the
// installer, the version request) are in e2e_fault_matrix_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/md5_digest.h"
#include "engine/file_list.h"
#include "engine/request_limits.h"
#include "engine/update_state.h"
#include "install/install_mode.h"
#include "support/engine_fixture.h"
#include "support/label_texts.h"
#include "support/log_text.h"
#include "support/test_mounts.h"
#include "support/tree_snapshot.h"
#include "support/wait_until.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::FormatFileList;
using publish::PackedFileRelativePath;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBigName[] = "big.bin";

// The game at version 1 and the update to version 2: five files change,
// two arrive in a new folder, and one large file arrives.
std::vector<SampleFile> Version1() { return SampleGame(120); }

std::vector<SampleFile> Version2() {
  std::vector<SampleFile> files = Version1();
  for (int i : {4, 40, 77, 101, 119}) {
    files[static_cast<std::size_t>(i)].content += "changed in version 2\n";
  }
  files.push_back({"maps\\new\\arena.map", "arena of version 2\n"});
  files.push_back({"maps\\new\\arena.nav", std::string(3000, 'n')});
  files.push_back({kBigName, TestServer::PatternBody(300 * 1024)});
  return files;
}

enum class Fault {
  kUpdateHostDown,
  kFileListStalls,
  kPackedFileStalls,
  kBodyCutShort,
  kShorterThanListed,
  kPackedFileMissing,
  kCorruptStream,
  kListOf99,
  kListOf5001,
  kOtherContent,
  kInflatesPastListed,
  kLongerThanListed,
  kListNeverEnds,
  kFileListTrickles,
  kPackedFileTrickles,
  kPackedSizePastBound,
};

// What the player and the studio get from a failed run.
struct Outcome {
  std::string reason;                 // the label reads Failed(reason)
  std::vector<std::string> logLines;  // each somewhere in updating.log
  bool report = false;                // posted to /updatefailed
};

class FaultMatrixTest : public EngineTest {
 protected:
  FaultMatrixTest() {
    staging_ = StagingPath();
    WriteGame(game_.path(), v1_);
    WriteTestFile(sentinel_ / "keep.txt", "beside the game\n");
    WriteTestFile(sentinel_ / "data" / "save.dat",
                  TestServer::PatternBody(5000));
    Serve(v2_);
    gameBefore_ = SnapshotTree(game_.path(), {"updating.log"});
    sentinelBefore_ = SnapshotTree(sentinel_);
  }
  ~FaultMatrixTest() override {
    std::error_code ec;
    fs::remove_all(sentinel_, ec);
  }

  void ShortenReceiveTimeout() {
    THTTPTimeouts timeouts;
    timeouts.receive = 500;
    requests().SetTimeouts(timeouts);
    if (TransferEngine* transfers = env_->Transfers()) {
      transfers->SetTimeouts(timeouts);
    }
  }

  std::string PackedPath(const std::string& name) const {
    return "/update/57/" + PackedFileRelativePath(name);
  }
  std::string Packed(const std::string& name) const {
    return ReadTestFile(site_ / ("update/57/" + PackedFileRelativePath(name)));
  }

  // Answers GETs of name's packed file with a Content-Length of the whole
  // file but only its first `send` bytes; then closes the connection, or
  // with stall sends nothing more until the server stops.
  void ServePartly(const std::string& name, std::size_t send, bool stall) {
    const std::string bytes = Packed(name);
    server_.Get(
        PackedPath(name), [this, bytes, send, stall](const httplib::Request&,
                                                     httplib::Response& res) {
          res.set_content_provider(
              bytes.size(), "application/octet-stream",
              [this, bytes, send, stall](std::size_t offset, std::size_t,
                                         httplib::DataSink& sink) {
                if (offset < send) return sink.write(bytes.data(), send);
                if (stall) server_.SleepUnlessStopping(1h);
                return false;
              });
        });
  }

  // Serves body as big's packed file and lists it with that length.
  void ServeBigAs(const std::string& body) {
    WriteTestFile(site_ / ("update/57/" + PackedFileRelativePath(kBigName)),
                  body);
    std::vector<FileListEntry> entries;
    for (const SampleFile& f : v2_) entries.push_back(ListEntry(f));
    entries.back().packedSize = static_cast<std::int64_t>(body.size());
    WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));
  }

  // Answers path with `piece` over and over, chunked, every `pause`, until
  // the server stops.
  void ServeEndless(const std::string& path, std::string piece,
                    std::chrono::milliseconds pause) {
    server_.Get(path, [this, piece, pause](const httplib::Request&,
                                           httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, piece, pause](std::size_t, httplib::DataSink& sink) {
            if (pause > 0ms && !server_.SleepUnlessStopping(pause)) {
              return false;
            }
            return sink.write(piece.data(), piece.size());
          });
    });
  }

  Outcome Arrange(Fault fault) {
    const std::string big = kBigName;
    switch (fault) {
      case Fault::kUpdateHostDown: {
        {
          TestServer gone;
          settings_.UpdateHost = gone.hostPort();
        }
        return {"can't connect http://" + settings_.UpdateHost + "!",
                {" failed: http://" + settings_.UpdateHost +
                 "/update/57/filelist eCode: 12029 code: "},
                false};
      }
      case Fault::kFileListStalls:
        ShortenReceiveTimeout();
        server_.Get("/update/57/filelist",
                    [this](const httplib::Request&, httplib::Response&) {
                      server_.SleepUnlessStopping(1h);
                    });
        return {"can't connect http://" + settings_.UpdateHost + "!",
                {" failed: http://" + settings_.UpdateHost +
                 "/update/57/filelist eCode: 12002 code: 28"},
                false};
      case Fault::kPackedFileStalls:
        ShortenReceiveTimeout();
        ServePartly(big, 1000, true);
        return {kDownloadError, {"HTTP request error: 12002"}, true};
      case Fault::kBodyCutShort:
        ServePartly(big, 1000, false);
        return {kDownloadError, {"HTTP request error: 12030"}, true};
      case Fault::kShorterThanListed: {
        const std::string bytes = Packed(big);
        WriteTestFile(site_ / ("update/57/" + PackedFileRelativePath(big)),
                      bytes.substr(0, bytes.size() - 1));
        return {kDownloadError,
                {"ERROR: Packed size mismatch: " +
                 std::to_string(bytes.size() - 1) + " <> " +
                 std::to_string(bytes.size()) + " for " + big},
                true};
      }
      case Fault::kPackedFileMissing:
        fs::remove(site_ / ("update/57/" + PackedFileRelativePath(big)));
        return {kDownloadError, {}, true};
      case Fault::kCorruptStream: {
        std::string bytes = Packed(big);
        for (std::size_t i = 20; i < bytes.size(); i += 7) bytes[i] ^= 0x5A;
        WriteTestFile(site_ / ("update/57/" + PackedFileRelativePath(big)),
                      bytes);
        return {kInternalError, {"Fatal error: data error"}, true};
      }
      case Fault::kListOf99:
        WriteTestFile(site_ / "update/57/filelist",
                      ListText({v2_.begin(), v2_.begin() + 99}));
        return {kServerError, {}, true};
      case Fault::kListOf5001: {
        std::vector<FileListEntry> entries;
        for (int i = 0; i < 5001; ++i) {
          entries.push_back(
              {"many\\f" + std::to_string(i), "0123456789AB", 20, 8});
        }
        WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));
        return {kServerError, {"File list has more than 5000 entries"}, true};
      }
      case Fault::kOtherContent: {
        // The listed length, another file: nothing but the digest tells.
        std::string other = v2_.back().content;
        other[other.size() / 2] ^= 0x01;
        ServeBigAs(publish::PackFile(other));
        return {kInternalError,
                {"ERROR: Unpacked hash mismatch: ",
                 "Fatal error: unpacked file does not match the list"},
                true};
      }
      case Fault::kInflatesPastListed: {
        // Header and list give the listed 300 KiB; the stream gives 64 MiB.
        std::string bomb = publish::PackFile(std::string(64 << 20, 'z'));
        const std::string header = Packed(big).substr(0, kPackedHeaderSize);
        ServeBigAs(header + bomb.substr(kPackedHeaderSize));
        return {kInternalError,
                {"ERROR: Unpacked data passes the listed size of " +
                 std::to_string(v2_.back().content.size()) + " for " + big},
                true};
      }
      case Fault::kLongerThanListed: {
        const std::string bytes = Packed(big);
        WriteTestFile(site_ / ("update/57/" + PackedFileRelativePath(big)),
                      bytes + std::string(1 << 20, 'x'));
        return {kDownloadError,
                {" refused: " + std::to_string(bytes.size() + (1 << 20)) +
                 " bytes announced, at most " + std::to_string(bytes.size()) +
                 " taken"},
                true};
      }
      case Fault::kListNeverEnds:
        ServeEndless("/update/57/filelist", ListText(v2_), 0ms);
        return {
            "can't connect http://" + settings_.UpdateHost + "!",
            {" refused: body over " + std::to_string(kMaxListBytes) + " bytes"},
            false};
      case Fault::kFileListTrickles:
        settings_.limits.fileList.minRateAfterMs = 300;
        ServeEndless("/update/57/filelist", "x", 100ms);
        return {"can't connect http://" + settings_.UpdateHost + "!",
                {" too slow: "},
                false};
      case Fault::kPackedFileTrickles:
        settings_.limits.packedFile.minRateAfterMs = 300;
        ServeEndless(PackedPath(big), "x", 100ms);
        return {kDownloadError, {" too slow: "}, true};
      case Fault::kPackedSizePastBound: {
        // 300 KiB listed as a gigabyte packed: its download would be
        // bounded by that alone.
        std::vector<FileListEntry> entries;
        for (const SampleFile& f : v2_) entries.push_back(ListEntry(f));
        entries.back().packedSize = 1000000000;
        WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));
        return {kServerError,
                {"ERROR: Packed size too large: 1000000000 > " +
                 std::to_string(MaxPackedSize(entries.back().size)) + " for " +
                 big},
                true};
      }
    }
    return {};
  }

  // Ticks until the window rests and expects the failed state with the
  // outcome's label, log lines and report.
  void RunAndExpectFailure(const Outcome& outcome) {
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
    EXPECT_EQ(view_.label(), Failed(outcome.reason));
    EXPECT_EQ(view_.caption(), "Retry");
    const std::string log = Log();
    for (const std::string& line : outcome.logLines) {
      EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
    }
    if (!outcome.report) {
      // A report would have been started in the failing tick, and the host
      // has it once that request has ended.
      WaitUntil([this] { return NoRequestUnderWay(requests()); });
      EXPECT_TRUE(Reports().empty());
      return;
    }
    const std::vector<RecordedRequest> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& body = reports[0].body;
    const std::string head = outcome.reason + "\r\n";
    ASSERT_EQ(body.rfind(head, 0), 0u) << body;
    const std::string tail = body.substr(head.size());
    EXPECT_LE(tail.size(), 4000u);
    EXPECT_TRUE(Contains(log, tail)) << "the tail is the log's";
    for (const std::string& line : outcome.logLines) {
      EXPECT_TRUE(Contains(tail, line)) << line;
    }
  }

  // The proof every row ends with: the game folder (but for the log) and
  // the sentinel beside it are as they were, and every file in the staging
  // folder is a whole file of version 2.
  void ExpectNothingOutsideChangedAndNothingHalfWritten() {
    EXPECT_EQ(SnapshotChanges(gameBefore_,
                              SnapshotTree(game_.path(), {"updating.log"})),
              std::vector<std::string>{});
    EXPECT_EQ(SnapshotChanges(sentinelBefore_, SnapshotTree(sentinel_)),
              std::vector<std::string>{});
    std::map<std::string, std::string> wanted;
    for (const SampleFile& f : v2_) {
      wanted[LocalName(f.name)] =
          MD5Hex(f.content.data(), static_cast<std::int32_t>(f.content.size()));
    }
    for (const auto& [name, entry] : SnapshotTree(staging_)) {
      if (entry.kind == TreeEntry::kFolder) continue;
      ASSERT_EQ(entry.kind, TreeEntry::kFile) << name;
      if (name == kStagedListName) {
        // Left for the installer once everything is staged: the list as
        // served.
        EXPECT_EQ(ReadTestFile(staging_ / name),
                  ReadTestFile(site_ / "update/57" / kFileListName));
        continue;
      }
      ASSERT_TRUE(wanted.count(name)) << "staged, not listed: " << name;
      EXPECT_EQ(entry.digest, wanted[name]) << "not whole: " << name;
    }
  }

  // What Arrange changes for the run it arranges.
  UpdateSettings settings_ = Settings();
  std::vector<SampleFile> v1_ = Version1();
  std::vector<SampleFile> v2_ = Version2();
  // A folder beside the game folder, which nothing may touch.
  fs::path sentinel_ = game_.path().string() + "-beside";
  fs::path staging_;
  TreeSnapshot gameBefore_;
  TreeSnapshot sentinelBefore_;
};

class FaultRowTest : public FaultMatrixTest,
                     public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultRowTest, FailsVisiblyReportsAndLeavesTheGameWhole) {
  const Outcome outcome = Arrange(GetParam());
  RebuildForm(settings_);
  RunAndExpectFailure(outcome);
  ExpectNothingOutsideChangedAndNothingHalfWritten();
}

std::string RowName(const ::testing::TestParamInfo<Fault>& info) {
  static const char* const kNames[] = {
      "UpdateHostDown",     "FileListStalls",     "PackedFileStalls",
      "BodyCutShort",       "ShorterThanListed",  "PackedFileMissing",
      "CorruptStream",      "ListOf99",           "ListOf5001",
      "OtherContent",       "InflatesPastListed", "LongerThanListed",
      "ListNeverEnds",      "FileListTrickles",   "PackedFileTrickles",
      "PackedSizePastBound"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultRowTest,
    ::testing::Values(Fault::kUpdateHostDown, Fault::kFileListStalls,
                      Fault::kPackedFileStalls, Fault::kBodyCutShort,
                      Fault::kShorterThanListed, Fault::kPackedFileMissing,
                      Fault::kCorruptStream, Fault::kListOf99,
                      Fault::kListOf5001, Fault::kOtherContent,
                      Fault::kInflatesPastListed, Fault::kLongerThanListed,
                      Fault::kListNeverEnds, Fault::kFileListTrickles,
                      Fault::kPackedFileTrickles, Fault::kPackedSizePastBound),
    RowName);

// Names that would reach the sentinel beside the game, or anything else
// outside the game and staging folders, if a check let them through. Each
// hostile line also gets a size that differs from the file it aims at, so
// a name let through would show as a comparison and a download.
TEST_F(FaultMatrixTest, HostileNamesAreSkippedAndTheRestIsStaged) {
  const std::string s = sentinel_.filename().string();
  const std::string abs = sentinel_.string();
  std::string absBackslash = abs;
  std::replace(absBackslash.begin(), absBackslash.end(), '/', '\\');
  const std::vector<std::string> hostile = {
      "..\\" + s + "\\keep.txt",
      "../" + s + "/keep.txt",
      "..\\..\\" + s + "\\keep.txt",
      "data\\..\\..\\" + s + "\\keep.txt",
      "data/../../" + s + "/data/save.dat",
      "data\\ui\\..\\..\\..\\" + s + "\\keep.txt",
      "..",
      "data\\..",
      abs + "/keep.txt",
      absBackslash + "\\keep.txt",
      "/" + s + "/keep.txt",
      "\\" + s + "\\keep.txt",
      "C:\\Windows\\system.ini",
      "C:..\\" + s + "\\keep.txt",
      "data\\c:\\keep.txt",
      "keep.txt:stream",
      std::string("data\\x\0/../../", 15) + s + "\\keep.txt",
  };
  std::string list = ListText(v2_);
  for (const std::string& name : hostile) {
    list += name + ";0123456789AB;40;17\r\n";
  }
  // A plain name that begins with two dots (up to date in the game), then
  // prefix counts that would turn it into "..\" + ...
  const SampleFile dots{"..aa", "two dots, then a name\n"};
  WriteGame(game_.path(), {dots});
  gameBefore_ = SnapshotTree(game_.path(), {"updating.log"});
  list += FormatFileList({ListEntry(dots)});
  list += "2*\\" + s + "\\keep.txt;0123456789AB;40;17\r\n";
  list += "2*/" + s + "/keep.txt;0123456789AB;40;17\r\n";
  WriteTestFile(site_ / "update/57/filelist", list);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), kComplete);
  // Everything of version 2 plus "..aa", which is a plain name.
  EXPECT_EQ(table().fileCount, static_cast<std::int32_t>(v2_.size()) + 1);
  for (std::int32_t i = 0; i < table().fileCount; ++i) {
    EXPECT_TRUE(NameStaysInside(table().files[i].name))
        << table().files[i].name;
  }
  const std::string log = Log();
  for (const std::string& name : hostile) {
    EXPECT_FALSE(Contains(log, "File entry: " + name + ";")) << name;
  }
  EXPECT_FALSE(Contains(log, "File entry: ..\\" + s));
  for (const std::string& path : GetPaths()) {
    EXPECT_FALSE(Contains(path, s)) << path;
    EXPECT_FALSE(Contains(path, "..")) << path;
  }
  ExpectNothingOutsideChangedAndNothingHalfWritten();
}

// What an earlier update left in the staging folder and this version does
// not list: a deletion marker for a file that this version has (updating
// back and forth: version 2 deleted it, version 3 brings it back) and a file
// this version dropped. Both go before anything is installed; what the list
// names and is already staged stays and is not fetched again.
TEST_F(FaultMatrixTest, StagedLeftoversOfAnotherVersionAreNotInstalled) {
  const SampleFile& kept = v2_.front();
  const SampleFile& arena = v2_[v2_.size() - 3];
  WriteTestFile(NativePath(staging_, kept.name + "_del"), "");
  WriteTestFile(staging_ / "dropped.dat", "only an older version had this");
  WriteTestFile(NativePath(staging_, arena.name), arena.content);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), kComplete);
  EXPECT_FALSE(fs::exists(NativePath(staging_, kept.name + "_del")));
  EXPECT_FALSE(fs::exists(staging_ / "dropped.dat"));
  EXPECT_TRUE(Contains(Log(), "Removed from the staging folder: " +
                                  (staging_ / "dropped.dat").string()));
  for (const std::string& path : GetPaths()) {
    EXPECT_NE(path, PackedPath(arena.name));
  }
  ExpectNothingOutsideChangedAndNothingHalfWritten();

  // What the installer does with the staged tree.
  EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.str()));
  for (const SampleFile& f : v2_) {
    EXPECT_EQ(ReadTestFile(NativePath(game_.path(), f.name)), f.content)
        << f.name;
  }
  EXPECT_FALSE(fs::exists(game_ / "dropped.dat"));
}

// The staging folder fills up while the large file is written: a tmpfs of
// 128 KiB where one can be mounted, and everywhere a file size limit that
// fails the same writes (EFBIG instead of ENOSPC). The run fails instead of
// calling a cut-off file complete (the installer would copy it over the
// game), and nothing half-written stays. With room again, Retry fetches only
// what is missing, and the staged tree installs as version 2 byte for byte.
enum class FullDisk { kSmallTmpfs, kFileSizeLimit };

class FullStagingDiskTest : public FaultMatrixTest,
                            public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FullStagingDiskTest, FailsWithoutAHalfFileAndRetryFinishes) {
  std::optional<TmpfsMount> disk;
  std::optional<ScopedEnv> tempOnDisk;
  std::optional<FileSizeLimit> limit;
  if (GetParam() == FullDisk::kSmallTmpfs) {
    disk.emplace(temp_ / "disk", "128k");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    tempOnDisk.emplace("TEMP", (temp_ / "disk").string());
    RebuildForm(Settings());
    staging_ = temp_ / "disk" / "VellumtideUpdate";
  } else {
    limit.emplace(128 * 1024);
  }
  const std::string bigStaged = (staging_ / kBigName).string();

  RunAndExpectFailure(
      {kDownloadError, {"ERROR! Failed to save file to " + bigStaged}, true});
  EXPECT_FALSE(fs::exists(bigStaged));
  ExpectNothingOutsideChangedAndNothingHalfWritten();

  // What the failed run left unstaged: the large file, and with the
  // line-rate setting also the downloads the failure cut off.
  std::vector<std::string> missing{"/update/57/filelist"};
  for (const SampleFile& f : v2_) {
    const fs::path game = NativePath(game_.path(), f.name);
    const bool upToDate = fs::exists(game) && ReadTestFile(game) == f.content;
    if (!upToDate && !fs::exists(NativePath(staging_, f.name))) {
      missing.push_back(PackedPath(f.name));
    }
  }
  ASSERT_NE(std::find(missing.begin(), missing.end(), PackedPath(kBigName)),
            missing.end());
  if (disk) {
    ASSERT_TRUE(disk->Resize("4m"));
  }
  limit.reset();
  const std::size_t before = GetPaths().size();
  form_->PressButton();
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), kComplete);
  // Retry fetches only what is missing (many at once may arrive in any
  // order).
  std::vector<std::string> paths = GetPaths();
  paths.erase(paths.begin(),
              paths.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_FALSE(paths.empty());
  std::sort(paths.begin() + 1, paths.end());
  std::sort(missing.begin() + 1, missing.end());
  EXPECT_EQ(paths, missing);
  ExpectNothingOutsideChangedAndNothingHalfWritten();

  // What the installer does with the staged tree.
  EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.str()));
  for (const SampleFile& f : v2_) {
    EXPECT_EQ(ReadTestFile(NativePath(game_.path(), f.name)), f.content)
        << f.name;
  }
  EXPECT_EQ(SnapshotChanges(sentinelBefore_, SnapshotTree(sentinel_)),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Disks, FullStagingDiskTest,
                         ::testing::Values(FullDisk::kSmallTmpfs,
                                           FullDisk::kFileSizeLimit),
                         [](const ::testing::TestParamInfo<FullDisk>& info) {
                           return info.param == FullDisk::kSmallTmpfs
                                      ? "SmallTmpfs"
                                      : "FileSizeLimit";
                         });

// Twenty-five failed runs and Retries in a row while the report address
// takes every report and never answers: each report holds its place in the
// request table until it times out (30 s), yet every run must still fail
// for its own reason and the run after them must finish.
TEST_F(FaultMatrixTest, TwentyFiveFailuresAndRetriesWithReportsThatHang) {
  server_.Post("/updatefailed",
               [this](const httplib::Request&, httplib::Response&) {
                 server_.SleepUnlessStopping(1h);
               });
  const std::string bytes = Packed(kBigName);
  auto bigGets = std::make_shared<std::atomic<int>>(0);
  server_.Get(PackedPath(kBigName), [bytes, bigGets](const httplib::Request&,
                                                     httplib::Response& res) {
    if (++*bigGets <= 25) {
      res.status = 404;
      return;
    }
    res.set_content(bytes, "application/octet-stream");
  });

  int failures = 0;
  while (failures <= 25) {
    ASSERT_TRUE(RunToRest());
    if (state().updateState == TUpdateStage::kAwaitingUpdate) break;
    EXPECT_EQ(view_.label(), Failed(kDownloadError)) << failures;
    ++failures;
    form_->PressButton();
  }
  EXPECT_EQ(failures, 25);
  EXPECT_EQ(view_.label(), kComplete);
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "too many HTTP requests")) << log;
  EXPECT_FALSE(Contains(log, "Fatal error")) << log;
  // Eight reports wait for their answer; the later failures send none.
  EXPECT_EQ(WaitForReports(8).size(), 8u);
  const std::string notSent =
      "Failure report not sent: earlier ones are still on the way";
  std::size_t dropped = 0;
  for (std::size_t at = log.find(notSent); at != std::string::npos;
       at = log.find(notSent, at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 17u);
  ExpectNothingOutsideChangedAndNothingHalfWritten();
}

}  // namespace
}  // namespace vellumtide
