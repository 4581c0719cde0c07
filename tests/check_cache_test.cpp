/*
 * Runs CheckCache against real files and a real cache file in a temporary folder. Each run of the
 * updater is played by a new object: Load reads the cache file, Check compares an open file with
 * its record, the caller records a hash where none was returned, and Save writes the state that
 * the next Load starts from. File times decide what is trusted, so tests wait for a file to settle
 * before they record it, or leave the wait out on purpose. The later fixtures spoil the cache file
 * or its folder and expect a run that goes on without it.
 */
#include "cache/check_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/library.h"
#include "lib/log.h"
#include "lib/unique_fd.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_mounts.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// A step short enough for tests; they wait out twice that before a file
// counts as settled.
constexpr std::int64_t kStepNs = 50'000'000;
// Twice the step is 100 ms; the other 20 ms are a margin.
void WaitOutStep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

constexpr char kName[] = "data\\a.pak";
constexpr char kHash[] = "0123456789AB";

struct stat StatOf(const fs::path& path) {
  // A failed stat is reported but does not end the test, and the caller then gets zeros.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the modification time of path to that of st, as `touch -r` does.
void RestoreModified(const fs::path& path, const struct stat& st) {
  // Only the access and modification times can be set. The system moves the change time to now on
  // this call, and that is what gives a restored file away.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CheckCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceLibStart();
    UseLogFile(log_.string());
    fs::create_directories(game_ / "data");
    WriteTestFile(file_, "content of a.pak");
  }
  void TearDown() override { ServiceLibShutdown(); }

  // Reads the cache file from disk each time, so a test sees only what an earlier Save wrote. The
  // short step replaces the default one to keep the waits short.
  CheckCache Load() {
    return CheckCache(CheckCacheFile(game_.string()), game_.string(), kStepNs);
  }
  // What a run checks: kName's identity from the open file, then, when
  // Check does not trust a record, hash as recorded (Record after hashing).
  std::optional<std::string> RunCheck(CheckCache& cache,
                                      const std::string& hash = kHash) {
    // The identity comes from the descriptor, not the path, so it belongs to the very file whose
    // content would be hashed.
    UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    const CheckLookup lookup = cache.Check(kName, fd.get());
    EXPECT_TRUE(lookup.identity);
    if (!lookup.hash && lookup.identity) {
      cache.Record(kName, *lookup.identity, hash);
    }
    // The answer from before recording: a value means the record was trusted, nullopt that the
    // file had to be hashed.
    return lookup.hash;
  }
  // A run that records kName and saves, once the file has settled.
  void RecordSettled() {
    // The wait comes before recording because the callers have just written the file; a record
    // taken at once would not be kept.
    WaitOutStep();
    CheckCache cache = Load();
    EXPECT_FALSE(RunCheck(cache));
    EXPECT_EQ(cache.Save(), "");
  }
  std::string CacheFile() const { return CheckCacheFile(game_.string()); }
  std::vector<std::string> Lines() const { return LogTexts(log_); }

  // dir_ must stay first: the members below are initialised from it in the order they are
  // declared. XDG_CACHE_HOME points into it, which keeps the tests out of the user's own cache.
  TempDir dir_;
  ScopedEnv xdg_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  fs::path log_ = dir_ / "updating.log";
  fs::path game_ = dir_ / "game";
  fs::path file_ = game_ / "data" / "a.pak";
};

// What happens to the file between the run that records it and the next.
struct Change {
  const char* what;
  void (*apply)(const fs::path& file);
  // Whether the next run may take the recorded hash without reading the file.
  bool trusted;
};

// The permissions case leaves content, size and modification time alone, yet moves the change
// time. Losing trust there costs one more hashing, never a wrong answer.
const Change kChanges[] = {
    {"nothing", [](const fs::path&) {}, true},
    {"one byte, with size and modification time restored",
     [](const fs::path& file) {
       // Taken before the write, which moves the modification time.
       const struct stat before = StatOf(file);
       UniqueFd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
       ASSERT_EQ(pwrite(fd.get(), "C", 1, 0), 1);
       ASSERT_EQ(fd.Close(), 0);
       // Comes after the write and the close, so that no later write moves the time again.
       RestoreModified(file, before);
       const struct stat after = StatOf(file);
       // Only the change time tells.
       ASSERT_EQ(after.st_size, before.st_size);
       ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
       ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       ASSERT_EQ(after.st_ino, before.st_ino);
     },
     false},
    {"replaced by another file of the same size and times",
     [](const fs::path& file) {
       const struct stat before = StatOf(file);
       // The new file is written beside the old one, so both exist at once and cannot share an
       // inode number. The rename then puts it under the old name.
       const fs::path other = file.string() + ".new";
       WriteTestFile(other, "CONTENT OF A.PAK");
       RestoreModified(other, before);
       fs::rename(other, file);
       const struct stat after = StatOf(file);
       ASSERT_EQ(after.st_size, before.st_size);
       ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       ASSERT_NE(after.st_ino, before.st_ino);
     },
     false},
    {"permissions changed",
     [](const fs::path& file) { chmod(file.c_str(), 0600); }, false},
};

TEST_F(CheckCacheTest, ARecordIsTrustedOnlyWhileTheFileIsUnchanged) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    // Each case starts from no cache and from the same content and mode, since the case before may
    // have changed them.
    fs::remove(CacheFile());
    WriteTestFile(file_, "content of a.pak");
    chmod(file_.c_str(), 0644);
    RecordSettled();
    change.apply(file_);
    CheckCache next = Load();
    EXPECT_EQ(next.ignored(), "");
    // The other hash is only recorded, never returned here, so kHash can come from the record
    // alone.
    EXPECT_EQ(
        RunCheck(next, "FFFFFFFFFFFF"),
        change.trusted ? std::optional<std::string>(kHash) : std::nullopt);
  }
}

TEST_F(CheckCacheTest, AFileWithoutRecordIsNotTrusted) {
  RecordSettled();
  CheckCache cache = Load();
  UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  // Passes the descriptor of a.pak under another name: the identity fits a recorded file, but
  // records are found by name.
  const CheckLookup lookup = cache.Check("data\\b.pak", fd.get());
  EXPECT_TRUE(lookup.identity);
  EXPECT_FALSE(lookup.hash);
}

TEST_F(CheckCacheTest, ARecordTakenInTheStepOfTheLastChangeIsNeverTrusted) {
  // No wait: the file changed within a time step of being recorded.
  CheckCache cache = Load();
  EXPECT_FALSE(RunCheck(cache));
  // Record dropped it at once: a second change within the same time step could leave the times as
  // they are.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Save(), "");
  WaitOutStep();
  CheckCache next = Load();
  // Waiting afterwards does not help, as no record was saved.
  EXPECT_FALSE(RunCheck(next));
}

TEST_F(CheckCacheTest, ARecordAsNewAsTheCacheFileIsNeverTrusted) {
  RecordSettled();
  // The cache written within a step of the file's last change.
  const struct stat file = StatOf(file_);
  // Sets the cache's modification time to the file's change time, so the cache is no longer newer
  // than the file it describes.
  const timespec times[2] = {file.st_ctim, file.st_ctim};
  ASSERT_EQ(utimensat(AT_FDCWD, CacheFile().c_str(), times, 0), 0);
  CheckCache next = Load();
  // The record is already dropped while loading, not first in Check.
  EXPECT_EQ(next.size(), 0u);
  UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(next.Check(kName, fd.get()).hash);
  // Nor does a later save of that run make it look settled.
  EXPECT_EQ(next.Save(), "");
  // The save gave the cache file a new, later time. Had the doubtful record been kept, it would
  // now look older than the cache and be believed.
  CheckCache third = Load();
  EXPECT_FALSE(third.Check(kName, fd.get()).hash);
}

TEST_F(CheckCacheTest, TrustNothingHashesAgainAndRefreshesTheRecord) {
  RecordSettled();
  CheckCache full = Load();
  // Check then returns no hash even for an unchanged file, so the run hashes it and its result
  // replaces the record.
  full.TrustNothing();
  EXPECT_FALSE(RunCheck(full, "FEDCBA987654"));
  EXPECT_EQ(full.Save(), "");
  CheckCache next = Load();
  // The new hash comes back, which shows that the refreshed record was saved and is trusted again.
  EXPECT_EQ(RunCheck(next), "FEDCBA987654");
}

// Each run hashes a different share of the trusted records again: every
// record once in kSampleRuns runs. The sample that finds other content than
// its record logs it and records the new hash.
TEST_F(CheckCacheTest, EveryRecordIsHashedAgainOnceInEachRoundOfRuns) {
  RecordSettled();
  std::vector<std::uint32_t> sampleRuns;
  // Two full rounds, so the one file must come up twice, exactly kSampleRuns runs apart.
  for (std::uint32_t run = 0; run < 2 * kSampleRuns; ++run) {
    CheckCache cache = Load();
    UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    const CheckLookup lookup = cache.Check(kName, fd.get());
    ASSERT_TRUE(lookup.identity);
    // For an unchanged file exactly one of the two holds: either the hash is returned or the file
    // is sampled. On two booleans, NE is an exclusive or.
    EXPECT_NE(lookup.sampled, lookup.hash.has_value()) << run;
    if (lookup.sampled) {
      sampleRuns.push_back(run);
      // The second time round the content no longer matches its record.
      const bool changed = sampleRuns.size() == 2;
      // Record returns false when a sampled file's hash differs from its record. The first sample
      // passes the same hash and gets true, the second another one and gets false.
      EXPECT_EQ(cache.Record(kName, *lookup.identity,
                             changed ? "FEDCBA987654" : kHash),
                !changed);
    } else {
      // Before the second sample the old hash is trusted; after it the new one is, so the mismatch
      // repaired the record.
      EXPECT_EQ(lookup.hash, sampleRuns.size() < 2 ? kHash : "FEDCBA987654");
    }
    // Each run builds on what the last one saved. Without this, each Load would start from the
    // same state and the sample would never move on.
    ASSERT_EQ(cache.Save(), "");
  }
  ASSERT_EQ(sampleRuns.size(), 2u);
  EXPECT_EQ(sampleRuns[1] - sampleRuns[0], kSampleRuns);
  const std::string found = std::string("Check cache: ") + kName +
                            " changed without a change of its size, times or "
                            "file id";
  const std::vector<std::string> lines = Lines();
  // Exactly one line: the sample that matched logs nothing, and neither do the runs after the
  // repair.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), found), 1);
}

TEST_F(CheckCacheTest, RecordRefusesHashesOfAnotherForm) {
  WaitOutStep();
  CheckCache cache = Load();
  UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  const CheckLookup lookup = cache.Check(kName, fd.get());
  ASSERT_TRUE(lookup.identity);
  // A failed read gives an empty digest: the old record goes too.
  for (const char* hash :
       {"", "0123456789ab", "0123456789A", "0123456789ABC"}) {
    // Puts a good record back before each bad hash, so that there is one to lose: the size goes
    // from 1 to 0.
    cache.Record(kName, *lookup.identity, kHash);
    ASSERT_EQ(cache.size(), 1u);
    cache.Record(kName, *lookup.identity, hash);
    EXPECT_EQ(cache.size(), 0u) << hash;
  }
}

TEST_F(CheckCacheTest, FilesAreUserOnly) {
  // With no umask the modes checked below come from the cache's own calls and not from the user's
  // setting.
  const mode_t previous = umask(0);
  RecordSettled();
  umask(previous);
  const fs::path file = CacheFile();
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(StatOf(file.parent_path()).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0600u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(CheckCacheTest, CacheFileNames) {
  // An empty expected path means that neither variable gives an absolute folder, so there is no
  // place for a cache.
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/x/cache", "/home/p", "/x/cache/VellumtideCheck/"},
      // A relative XDG_CACHE_HOME does not count.
      {"cache", "/home/p", "/home/p/.cache/VellumtideCheck/"},
      {std::nullopt, "/home/p", "/home/p/.cache/VellumtideCheck/"},
      {std::nullopt, std::nullopt, ""},
      {"", "relative", ""},
  };
  for (const auto& c : cases) {
    // These override the fixture's value for one pass of the loop only.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const std::string file = CheckCacheFile("/games/vellumtide");
    if (c.expected.empty()) {
      EXPECT_EQ(file, "");
      continue;
    }
    // 16 hex digits of FNV-1a 64 of the folder.
    EXPECT_EQ(file, c.expected + "ed5d2be39d624fe5.cache");
  }
  // Each game folder has a cache file of its own, even where one name begins with the other.
  EXPECT_NE(CheckCacheFile("/games/vellumtide2"),
            CheckCacheFile("/games/vellumtide"));
}

TEST_F(CheckCacheTest, OneGameFolderHowEverItIsSpelt) {
  // The relative spellings below only mean the fixture's game folder from this working directory.
  WorkingDirScope inDir(dir_.path());
  EXPECT_EQ(CheckCache::ForGameFolder("game").file(), CacheFile());
  EXPECT_EQ(CheckCache::ForGameFolder("game/").file(), CacheFile());
  EXPECT_EQ(CheckCache::ForGameFolder("./game/../game").file(), CacheFile());
}

TEST_F(CheckCacheTest, FullCheckTimeIsKept) {
  constexpr std::int64_t kDay = 24 * 3600;
  constexpr std::int64_t kNow = 1700000000;
  CheckCache cache = Load();
  // 0 stands for no full check yet, which makes one due.
  EXPECT_EQ(cache.lastFullCheck(), 0);
  EXPECT_TRUE(cache.FullCheckDue(kNow));
  cache.MarkFullCheck(kNow);
  EXPECT_EQ(cache.Save(), "");
  const CheckCache next = Load();
  EXPECT_EQ(next.lastFullCheck(), kNow);
  // A check falls due at exactly 30 days, 2592000 seconds, and not a second earlier. The INT64_MIN
  // case also covers a plain now minus last, which would overflow.
  const struct {
    std::int64_t now;
    bool due;
  } cases[] = {{kNow, false},
               {kNow + 30 * kDay - 1, false},
               {kNow + 30 * kDay, true},
               // The clock went back.
               {kNow - 1, true},
               {INT64_MIN, true}};
  for (const auto& c : cases)
    EXPECT_EQ(next.FullCheckDue(c.now), c.due) << c.now;
}

TEST_F(CheckCacheTest, SaveKeepsAtMostAListOfRecordsTheUsedFirst) {
  // Records of settled times need no file behind them.
  FileIdentity identity;
  // One second after the epoch, so long past that the records count as settled without a wait.
  identity.modified = identity.changed = 1000000000;
  CheckCache cache = Load();
  // Fills the cache to its limit in the first run.
  for (int i = 0; i < kMaxListEntries; ++i) {
    identity.fileIdLow = static_cast<std::uint64_t>(i);
    cache.Record("old" + std::to_string(i), identity, kHash);
  }
  ASSERT_EQ(cache.Save(), "");
  CheckCache next = Load();
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kMaxListEntries));
  // Now ten records too many. These were used in this run and the old ones were not, so Save has
  // to drop old ones.
  for (int i = 0; i < 10; ++i)
    next.Record("new" + std::to_string(i), identity, kHash);
  ASSERT_EQ(next.Save(), "");
  // Parses the file itself, because the names that were kept have to be looked up.
  const CheckCacheParse parse = ParseCheckCache(ReadTestFile(CacheFile()));
  ASSERT_TRUE(parse.data) << parse.error;
  EXPECT_EQ(parse.data->records.size(),
            static_cast<std::size_t>(kMaxListEntries));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(parse.data->records.contains("new" + std::to_string(i))) << i;
  }
}

// A cache that cannot be used, made from a good one.
struct BadCache {
  const char* what;
  // Spoils file; false when this run cannot make the case.
  bool (*apply)(const fs::path& file, const fs::path& game);
  // Compared with ignored() and also with the end of the log line, so it must match to the letter.
  std::string why;
};

void Patch(const fs::path& file, std::size_t at, char byte) {
  std::string bytes = ReadTestFile(file);
  bytes[at] = byte;
  WriteTestFile(file, bytes);
  // Leaves no write permission for others, so that the byte alone is the reason for the refusal.
  chmod(file.c_str(), 0600);
}

const BadCache kBadCaches[] = {
    {"missing",
     [](const fs::path& f, const fs::path&) { return fs::remove(f); },
     "it does not exist"},
    {"damaged",
     [](const fs::path& f, const fs::path&) {
       const std::string bytes = ReadTestFile(f);
       // The last 8 bytes are the checksum, so this byte lies in the content before it and the
       // stored sum no longer fits.
       Patch(f, bytes.size() - 20,
             static_cast<char>(bytes[bytes.size() - 20] ^ 1));
       return true;
     },
     "it is damaged"},
    {"truncated",
     [](const fs::path& f, const fs::path&) {
       fs::resize_file(f, fs::file_size(f) - 10);
       return true;
     },
     "it is truncated"},
    {"of format version 7",
     [](const fs::path& f, const fs::path&) {
       // The version follows the magic directly.
       Patch(f, sizeof(kCheckCacheMagic) - 1, 7);
       return true;
     },
     "it has format version 7"},
    {"larger than any cache",
     [](const fs::path& f, const fs::path&) {
       // One byte above the limit. The good start of the file does not matter, as the size is
       // named as the reason.
       fs::resize_file(f, kMaxCheckCacheSize + 1);
       return true;
     },
     "it is larger than " + std::to_string(kMaxCheckCacheSize) + " bytes"},
    {"empty",
     [](const fs::path& f, const fs::path&) {
       fs::resize_file(f, 0);
       return true;
     },
     "it is no check cache"},
    {"group-writable",
     [](const fs::path& f, const fs::path&) {
       // The content is still good; the write permission alone makes the cache unusable.
       return chmod(f.c_str(), 0620) == 0;
     },
     "it is writable by other users"},
    {"world-writable",
     [](const fs::path& f, const fs::path&) {
       return chmod(f.c_str(), 0602) == 0;
     },
     "it is writable by other users"},
    {"a symbolic link to a good cache",
     [](const fs::path& f, const fs::path&) {
       // The link leads to an intact cache in the same folder, so only its being a link can be the
       // reason.
       fs::rename(f, f.string() + ".real");
       fs::create_symlink(f.filename().string() + ".real", f);
       return true;
     },
     "it is a symbolic link"},
    {"a folder",
     [](const fs::path& f, const fs::path&) {
       return fs::remove(f) && fs::create_directory(f);
     },
     "it is not a regular file"},
    {"another game folder's",
     [](const fs::path& f, const fs::path& game) {
       // Writes a well-formed cache to this game's path, but with another folder named inside.
       CheckCache other(f.string(), (game / "other").string(), kStepNs);
       return other.Save().empty();
     },
     "it belongs to another game folder"},
};

class UnusableCacheTest : public CheckCacheTest {
 protected:
  // Records, spoils the cache as bad says, and runs again: the cache is
  // ignored with its one line, the run checks without it, and its Save
  // puts a good cache in place.
  void ExpectIgnoredAndReplaced(const BadCache& bad) {
    SCOPED_TRACE(bad.what);
    // Clears what the case before left, including the target of the link case, which Save does not
    // remove.
    fs::remove_all(CacheFile());
    fs::remove(CacheFile() + ".real");
    RecordSettled();
    // A case that could not be made must stop here, or a good cache would be tested as a bad one.
    ASSERT_TRUE(bad.apply(CacheFile(), game_));
    // Named again after RecordSettled so that the log holds only the lines of the Load below,
    // which are compared exactly.
    UseLogFile(log_.string());
    CheckCache cache = Load();
    EXPECT_EQ(cache.ignored(), bad.why);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Check cache " + CacheFile() +
                                                " ignored: " + bad.why});
    EXPECT_FALSE(RunCheck(cache));
    // The test removes a folder itself; Save is not expected to replace one.
    if (fs::is_directory(CacheFile())) fs::remove(CacheFile());
    EXPECT_EQ(cache.Save(), "");
    // Shows that Save left a usable file, and in the link case a regular file instead of the link.
    EXPECT_EQ(Load().ignored(), "");
  }
};

TEST_F(UnusableCacheTest, IsIgnoredWithOneLineAndReplaced) {
  for (const BadCache& bad : kBadCaches) ExpectIgnoredAndReplaced(bad);
}

TEST_F(UnusableCacheTest, OwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  // Not in the table, because handing a file to another user needs root and the table's cases must
  // run for everyone.
  ExpectIgnoredAndReplaced({"owned by another user",
                            [](const fs::path& f, const fs::path&) {
                              return chown(f.c_str(), 65534, 65534) == 0;
                            },
                            "it belongs to another user"});
}

class UnwritableFolderTest : public CheckCacheTest {
 protected:
  // A run whose cache cannot be written checks every file as without one:
  // nothing raised, one line, and the next run finds no cache.
  void ExpectRunWithoutCache(const std::string& why) {
    // Loading already fails to find a cache and may log that, so the log is named again before
    // Save.
    CheckCache cache = Load();
    WaitOutStep();
    EXPECT_FALSE(RunCheck(cache));
    UseLogFile(log_.string());
    // Save returns the reason and does not raise, so the caller can carry on.
    EXPECT_EQ(cache.Save(), why);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Check cache " + CacheFile() +
                                                " not written: " + why});
    CheckCache next = Load();
    EXPECT_NE(next.ignored(), "");
    // With nothing saved, the next run has to hash the file again.
    EXPECT_FALSE(RunCheck(next));
  }
};

TEST_F(UnwritableFolderTest, AFileInThePlaceOfTheCacheFolder) {
  // XDG_CACHE_HOME names this path, so a plain file here keeps any folder from being made below
  // it.
  WriteTestFile(dir_ / "cache", "");
  ExpectRunWithoutCache("its folder cannot be made: Not a directory");
}

TEST_F(UnwritableFolderTest, AReadOnlyCacheFolder) {
  const fs::path folder = fs::path(CacheFile()).parent_path();
  fs::create_directories(folder);
  // Reading and searching stay allowed, so only creating the file fails.
  chmod(folder.c_str(), 0500);
  // Root writes any folder: a read-only mount stops it too.
  std::optional<BindMount> mount;
  // The mount is held outside this block because it must last until the run below has ended. It
  // also changes the expected error text.
  if (geteuid() == 0) {
    mount.emplace(folder, true);
    if (!mount->mounted()) GTEST_SKIP() << "root, but no mount allowed here";
  }
  ExpectRunWithoutCache(
      std::string("it cannot be created: ") +
      (mount ? "Read-only file system" : "Permission denied"));
}

}  // namespace
}  // namespace vellumtide
