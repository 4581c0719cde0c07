// The file list, the comparison of local copies and the download slots.
#include "engine/file_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "engine/update_run.h"
#include "engine/update_state.h"
#include "net/http_requests.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/engine_fixture.h"
#include "support/log_text.h"
#include "support/wait_until.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::FormatFileList;
using publish::ListHash;
using publish::PackedFileRelativePath;
using publish::PackFile;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// n valid lines "fill<i>.dat;...", so that a list reaches 100 entries.
std::vector<std::string> Filler(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back("fill" + std::to_string(i) + ".dat;0123456789AB;20;8");
  }
  return lines;
}

std::vector<std::string> Names(const TFileTable& table) {
  std::vector<std::string> names;
  for (int i = 0; i < table.fileCount; ++i) {
    names.push_back(table.files[i].name);
  }
  return names;
}

// A run of its own, for the steps that need no server.
class ParseFileList : public ::testing::Test {
 protected:
  UpdateRun& run() { return run_; }
  TRunState& state() { return run_.state(); }
  TFileTable& table() { return run_.table(); }

  ProgramModules modules_;
  SystemUpdateEnv env_{"", "", "", modules_.requests()};
  UpdateRun run_{UpdateSettings(), env_};
};

using FileListNames = ParseFileList;

TEST_F(FileListNames, OnlyNamesInsideTheirFolderPass) {
  const struct {
    std::string name;
    bool inside;
  } cases[] = {
      {"game.exe", true},
      {"data\\ui\\hud.png", true},
      {"data/ui/hud.png", true},
      {"a..b\\..c\\d..", true},
      {"...\\x", true},
      {"..\\game.exe", false},
      {"../game.exe", false},
      {"data\\..\\..\\x", false},
      {"data/../x", false},
      {"data\\ui\\..", false},
      {"..", false},
      {"\\windows\\x", false},
      {"/etc/passwd", false},
      {"C:\\x", false},
      {"C:x", false},
      {"data\\a:b", false},
      {std::string("a\0/../b", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameStaysInside(c.name), c.inside) << c.name;
  }
}

TEST_F(FileListNames, DownloadURLUsesSlashesAndTheSuffix) {
  state().baseURL = "http://host:1/update/57/";
  TFileRec rec;
  rec.name = "data\\ui\\hud.png";
  EXPECT_EQ(run().FetchURL(rec), "http://host:1/update/57/data/ui/hud.png_");
  rec.name = "a b#c";
  EXPECT_EQ(run().FetchURL(rec), "http://host:1/update/57/a b#c_");
}

TEST_F(ParseFileList, PrefixCountsExpandAgainstTheLastAcceptedName) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> names;
  } cases[] = {
      {"count within the name",
       {"data\\ui\\menu.png;H;1;1", "8*hud.png;H;1;1"},
       {"data\\ui\\menu.png", "data\\ui\\hud.png"}},
      {"count 0 and a count that is no number",
       {"data\\a;H;1;1", "0*b;H;1;1", "x*c;H;1;1", "-2*d;H;1;1"},
       {"data\\a", "b", "c", "d"}},
      {"count longer than the previous name",
       {"ab;H;1;1", "99*c;H;1;1"},
       {"ab", "abc"}},
      {"only the first star counts",
       {"abc;H;1;1", "2*x*y;H;1;1"},
       {"abc", "abx*y"}},
      {"a name without a star becomes the previous name",
       {"one\\a;H;1;1", "two\\b;H;1;1", "4*c;H;1;1"},
       {"one\\a", "two\\b", "two\\c"}},
      {"a refused name does not become the previous name",
       {"keep\\a;H;1;1", "..\\evil;H;1;1", "5*b;H;1;1"},
       {"keep\\a", "keep\\b"}},
      {"an expansion that leaves the folder is refused",
       {"..x\\a;H;1;1", "1*.\\b;H;1;1", "3*c;H;1;1"},
       {"..x\\a", "..xc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run().ParseFileList(Lines(c.lines));
    EXPECT_EQ(Names(table()), c.names);
  }
}

TEST_F(ParseFileList, LinesNeedExactlyFourFieldsAndCrLf) {
  auto lines = Filler(100);
  lines.push_back("five;H;1;1;");
  lines.push_back("three;H;1");
  lines.push_back("");
  lines.push_back("a\nb;H;1;1");  // a lone LF stays inside the name
  lines.push_back(" sp ; h ; 7x; 9 ");
  run().ParseFileList(Lines(lines));
  ASSERT_EQ(table().fileCount, 102);
  EXPECT_EQ(table().files[100].name, "a\nb");
  const TFileRec& spaced = table().files[101];
  EXPECT_EQ(spaced.name, " sp ");
  EXPECT_EQ(spaced.hash, " h ");
  EXPECT_EQ(spaced.packedSize, 0);
  EXPECT_EQ(spaced.size, 0);
  EXPECT_EQ(spaced.state, TFileState::Unchecked);
  EXPECT_EQ(table().files[0].packedSize, 20);
  EXPECT_EQ(table().files[0].size, 8);
}

TEST_F(ParseFileList, EntryCountsOutsideOneHundredToFiveThousandAreRefused) {
  const struct {
    int entries;
    bool error;
  } cases[] = {
      {0, true}, {99, true}, {100, false}, {5000, false}, {5001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    state().updateError = false;
    state().updateState = TUpdateStage::kListReceived;
    run().ParseFileList(Lines(Filler(c.entries)));
    // The stage machine, not the parse, moves the stage on.
    EXPECT_EQ(state().updateState, TUpdateStage::kListReceived);
    EXPECT_EQ(state().updateError, c.error);
    EXPECT_LE(table().fileCount, 5000);
  }
  // Lone LF line ends: no entries.
  std::string text = Lines(Filler(150));
  std::erase(text, '\r');
  state().updateError = false;
  run().ParseFileList(text);
  EXPECT_EQ(table().fileCount, 0);
  EXPECT_TRUE(state().updateError);
}

class FileListTest : public EngineTest {
 protected:
  // Makes the engine ready for direct CheckAndDownload calls.
  void PrepareRun() {
    state().stagingDir = StagingPath().string();
    fs::create_directories(StagingPath());
    state().baseURL = server_.url("/update/57/");
    state().updateState = TUpdateStage::kDownloading;
  }
  // An entry that matches content.
  static TFileRec Entry(const std::string& name, const std::string& content) {
    return {name, static_cast<std::int32_t>(PackFile(content).size()),
            static_cast<std::int32_t>(content.size()),
            ListHash(content.data(), content.size()), TFileState::Unchecked};
  }
};

// A packed size no encoder could reach for the listed size refuses the list
// (its download would otherwise be bounded by that size alone).
TEST_F(FileListTest, PackedSizesPastTheEncodersBoundAreRefused) {
  const std::int64_t bound200 = MaxPackedSize(200);
  const struct {
    std::string entry;
    std::string refusal;  // empty: the list is taken
  } cases[] = {
      {"a;H;" + std::to_string(bound200) + ";200", ""},
      {"a;H;" + std::to_string(bound200 + 1) + ";200",
       "ERROR: Packed size too large: " + std::to_string(bound200 + 1) + " > " +
           std::to_string(bound200) + " for a"},
      {"a;H;1000000000;200", "ERROR: Packed size too large: 1000000000 > " +
                                 std::to_string(bound200) + " for a"},
      {"a;H;" + std::to_string(MaxPackedSize(0)) + ";0", ""},
      {"a;H;" + std::to_string(MaxPackedSize(0) + 1) + ";-5",
       "ERROR: Packed size too large: " + std::to_string(MaxPackedSize(0) + 1) +
           " > " + std::to_string(MaxPackedSize(0)) + " for a"},
      {"a;H;2147483647;2147483647", ""},
      {"a;H;;200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::size_t logBefore = Log().size();
    state().updateError = false;
    auto lines = Filler(100);
    lines.insert(lines.begin() + 50, c.entry);
    run().ParseFileList(Lines(lines));
    const std::string logged = Log().substr(logBefore);
    EXPECT_EQ(state().updateError, !c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(table().fileCount, 101);
      EXPECT_FALSE(Contains(logged, "ERROR")) << logged;
    } else {
      EXPECT_EQ(table().fileCount, 50) << "nothing after the refused entry";
      EXPECT_TRUE(Contains(logged, c.refusal + "\r\n")) << logged;
    }
  }
}

TEST_F(FileListTest, ParsedEntriesAreLogged) {
  run().ParseFileList(
      "data\\ui\\menu.png;0A1B;123;456\r\n8*hud.png;FF;1;2\r\n");
  const std::string log = Log();
  EXPECT_TRUE(Contains(
      log,
      "File entry: data\\ui\\menu.png; hash=0A1B; packed=123 size=456\r\n"));
  EXPECT_TRUE(Contains(
      log, "File entry: data\\ui\\hud.png; hash=FF; packed=1 size=2\r\n"));
}

TEST_F(FileListTest, EachCallExaminesAboutAMillionBytes) {
  const struct {
    const char* what;
    std::vector<int> sizes;  // -1: missing from the game folder
    int checked;
  } cases[] = {
      {"300000-byte files: four", std::vector<int>(10, 300000), 4},
      {"a file larger than the budget is read whole", {3000000, 10, 10, 10}, 1},
      {"a mismatch costs 5000", std::vector<int>(300, -1), 201},
      {"small files all at once", std::vector<int>(150, 1000), 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrepareRun();
    table().fileCount = 0;
    for (int size : c.sizes) {
      const std::string name = "c" + std::to_string(table().fileCount) + ".dat";
      const std::string content(static_cast<std::size_t>(std::max(size, 1)),
                                'x');
      table().files[table().fileCount++] = Entry(name, content);
      if (size >= 0) WriteTestFile(game_ / name, content);
    }
    run().CheckAndDownload();
    EXPECT_EQ(table().checkedCount, c.checked);
    for (int i = 0; i < table().fileCount; ++i) {
      const bool differs = c.sizes[i] < 0;
      if (i >= c.checked) {
        EXPECT_EQ(table().files[i].state, TFileState::Unchecked);
      } else if (differs) {
        EXPECT_TRUE(table().files[i].state == TFileState::NeedsDownload ||
                    table().files[i].state == TFileState::Downloading);
      } else {
        EXPECT_EQ(table().files[i].state, TFileState::UpToDate);
      }
    }
    // Leave nothing running for the next case.
    table().FreeSlots();
    for (const auto& entry : fs::directory_iterator(game_.path())) {
      if (entry.path().extension() == ".dat") fs::remove(entry.path());
    }
  }
}

TEST_F(FileListTest, StagedCopyIsComparedBeforeTheGameCopy) {
  auto published = SampleGame(100);
  published.push_back({"empty.dat", ""});
  WriteGame(game_.path(), published);
  // 0: the game copy is old, the staged one current: nothing to fetch.
  WriteTestFile(NativePath(game_.path(), published[0].name), "old");
  WriteTestFile(NativePath(StagingPath(), published[0].name),
                published[0].content);
  // 1: the game copy is current, the staged one is not: fetched again.
  WriteTestFile(NativePath(StagingPath(), published[1].name),
                std::string(published[1].content.size(), '?'));
  Serve(published);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  const std::vector<std::string> expected = {
      "/update/57/filelist",
      "/update/57/" + PackedFileRelativePath(published[1].name)};
  EXPECT_EQ(GetPaths(), expected);
  const std::string stagedPath =
      NativePath(StagingPath(), published[1].name).string();
  EXPECT_TRUE(Contains(Log(), stagedPath + " hash mismatch: "));
  EXPECT_EQ(ReadTestFile(stagedPath), published[1].content);
}

// A lower-case list hash never matches: the file is fetched, and what it
// inflates to cannot match either, so it is refused and nothing of it is
// staged.
TEST_F(FileListTest, LowerCaseListHashNeverMatches) {
  auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  Serve(published);
  std::vector<FileListEntry> entries;
  for (const SampleFile& f : published) entries.push_back(ListEntry(f));
  const std::string upper = entries[2].hash;
  for (char& ch : entries[2].hash) ch = static_cast<char>(std::tolower(ch));
  ASSERT_NE(entries[2].hash, upper) << "the sample's hash has letters";
  WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kFailed);
  const std::vector<std::string> expected = {
      "/update/57/filelist",
      "/update/57/" + PackedFileRelativePath(published[2].name)};
  EXPECT_EQ(GetPaths(), expected);
  EXPECT_TRUE(Contains(Log(), "ERROR: Unpacked hash mismatch: " + upper +
                                  " <> " + entries[2].hash + " for " +
                                  published[2].name));
  EXPECT_FALSE(fs::exists(NativePath(StagingPath(), published[2].name)));
}

TEST_F(FileListTest, AnInstalledNewInstallerIsNotFetchedAgain) {
  auto published = SampleGame(100);
  published.push_back({"INSTALLUPDATE.EXE", "installer, version 2"});
  published.push_back({"other.dat", "other, version 2"});
  WriteGame(game_.path(), published);
  // Install mode left the new installer beside the old one; the ".NEW" rule
  // is the installer's alone.
  WriteTestFile(game_ / "INSTALLUPDATE.EXE", "installer, version 1");
  WriteTestFile(game_ / "INSTALLUPDATE.EXE.NEW", "installer, version 2");
  WriteTestFile(game_ / "other.dat", "other, version 1");
  WriteTestFile(game_ / "other.dat.NEW", "other, version 2");
  Serve(published);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  std::vector<std::string> expected = {
      "/update/57/filelist",
      "/update/57/" + PackedFileRelativePath("other.dat")};
  EXPECT_EQ(GetPaths(), expected);
}

TEST_F(FileListTest, ReadOnlyGameFilesAreComparedWithoutDownloads) {
  const auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  std::vector<FileListEntry> entries;
  for (const SampleFile& f : published) entries.push_back(ListEntry(f));
  // A program that is running cannot be opened for writing, not even by
  // root: comparing it shows that reading opens read-only.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string image = ReadTestFile(self);
  fs::create_symlink(self, game_ / "running.bin");
  entries.push_back({"running.bin", ListHash(image.data(), image.size()), 1,
                     static_cast<std::int64_t>(image.size())});
  WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));
  for (const auto& entry : fs::recursive_directory_iterator(game_.path())) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      fs::permissions(entry.path(), fs::perms::owner_read |
                                        fs::perms::group_read |
                                        fs::perms::others_read);
    }
  }
  for (const char* dir : {"data/ui", "data", "bin"}) {
    fs::permissions(game_ / dir, fs::perms::owner_read | fs::perms::owner_exec);
  }

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_EQ(GetPaths(), std::vector<std::string>{"/update/57/filelist"});
  EXPECT_FALSE(Contains(Log(), "File read error"));
  EXPECT_FALSE(Contains(Log(), "mismatch"));
}

TEST_F(FileListTest, UnreadableFileIsLoggedAndDownloaded) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  Serve(published);
  const fs::path locked = NativePath(game_.path(), published[4].name);
  fs::permissions(locked, fs::perms::none);

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_TRUE(Contains(
      Log(), "File read error: " + LocalName(published[4].name) + " - "));
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), published[4].name)),
            published[4].content);
}

// Answers held GETs once their path is opened (or after 20 s).
class Gate {
 public:
  void Open(const std::string& path) {
    std::lock_guard lock(mutex_);
    open_.insert(path);
    changed_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  void Wait(const std::string& path) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return all_ || open_.count(path); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_;
  bool all_ = false;
};

// Opens every gate when the test ends, so that the server can stop.
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->OpenAll(); }
};

TEST_F(FileListTest, TwoDownloadsRunAtOnceAndAThirdWaitsForASlot) {
  const auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  Serve(published);
  auto gate = std::make_shared<Gate>();
  GateOpener opener{gate};
  std::vector<std::string> held;
  for (int i : {10, 20, 30}) {
    fs::remove(NativePath(game_.path(), published[i].name));
    const std::string path =
        "/update/57/" + PackedFileRelativePath(published[i].name);
    const std::string body = PackFile(published[i].content);
    server_.Get(path, [gate, path, body](const httplib::Request&,
                                         httplib::Response& res) {
      gate->Wait(path);
      res.set_content(body, "application/octet-stream");
    });
    held.push_back(path);
  }

  ASSERT_TRUE(TickUntil(
      [this] { return state().updateState == TUpdateStage::kDownloading; }));
  form_->Tick();  // compares all 100 and starts two downloads
  EXPECT_EQ(table().checkedCount, 100);
  EXPECT_EQ(table().files[10].state, TFileState::Downloading);
  EXPECT_EQ(table().files[20].state, TFileState::Downloading);
  EXPECT_EQ(table().files[30].state, TFileState::NeedsDownload);
  EXPECT_EQ(table().slotFile[0], 11);
  EXPECT_EQ(table().slotFile[1], 21);
  ASSERT_TRUE(server_.WaitForRequests(3, 5s));
  // Both slots stay busy for as long as ticks go on.
  EXPECT_FALSE(TickUntil(
      [this] { return table().files[30].state != TFileState::NeedsDownload; },
      40ms));
  EXPECT_EQ(table().files[30].state, TFileState::NeedsDownload);
  EXPECT_EQ(server_.RequestCount(), 3u);

  gate->Open(held[1]);
  ASSERT_TRUE(TickUntil(
      [this] { return table().files[20].state == TFileState::Staged; }));
  // The slot freed in that tick was filled in the same tick.
  EXPECT_EQ(table().files[30].state, TFileState::Downloading);
  EXPECT_EQ(table().slotFile[1], 31);
  EXPECT_EQ(table().files[10].state, TFileState::Downloading);

  gate->OpenAll();
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_TRUE(Contains(Log(), "All downloaded!"));
}

TEST_F(FileListTest, DownloadFromBeforeRetryIsNotStagedUnderAnotherName) {
  // Run 1: entry 1 is a.dat (held), entry 2 b.dat fails. Run 2 lists
  // c.dat at entry 1; its game copy is current.
  auto run1 = SampleGame(100);
  run1.insert(run1.begin(), {{"a.dat", std::string(300, 'a')},
                             {"b.dat", std::string(300, 'b')}});
  auto run2 = run1;
  run2[0] = {"c.dat", std::string(300, 'c')};
  ASSERT_EQ(PackFile(run1[0].content).size(), PackFile(run2[0].content).size());
  WriteGame(game_.path(), run2);
  fs::remove(game_ / "b.dat");
  Serve(run1);

  auto gate = std::make_shared<Gate>();
  GateOpener opener{gate};
  const std::string aPath = "/update/57/a.dat_";
  const std::string aBody = PackFile(run1[0].content);
  server_.Get(aPath, [gate, aPath, aBody](const httplib::Request&,
                                          httplib::Response& res) {
    gate->Wait(aPath);
    res.set_content(aBody, "application/octet-stream");
  });
  std::atomic<int> bServed{0};
  const std::string bBody = PackFile(run1[1].content);
  server_.Get("/update/57/b.dat_", [&bServed, bBody](const httplib::Request&,
                                                     httplib::Response& res) {
    if (++bServed == 1) {
      res.status = 500;
      return;
    }
    res.set_content(bBody, "application/octet-stream");
  });

  ASSERT_TRUE(RunToRest());
  ASSERT_EQ(view_.label(), "Update failed: download error, please try later.");
  ASSERT_EQ(table().slotFile[0], 1);
  ASSERT_TRUE(table().slotRequest[0].pending());

  WriteTestFile(site_ / "update/57/filelist", ListText(run2));
  gate->Open(aPath);
  // Let a.dat arrive whole before the new run looks at its slot.
  const auto size = static_cast<std::int32_t>(aBody.size());
  const std::int32_t a = table().slotRequest[0].id();
  WaitUntil([a, size, this] {
    return requests().GetRequestProgress(a) == size && RequestEnded(a);
  });
  form_->PressButton();
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_FALSE(fs::exists(StagingPath() / "c.dat"));
  EXPECT_EQ(ReadTestFile(StagingPath() / "b.dat"), run1[1].content);
  // Retry abandoned a.dat's download: nothing of it was taken.
  EXPECT_FALSE(
      Contains(Log(), "Unpacking " + (StagingPath() / "c.dat").string()));
  EXPECT_FALSE(table().slotRequest[0].pending());
  EXPECT_FALSE(table().slotRequest[1].pending());
}

}  // namespace
}  // namespace vellumtide
