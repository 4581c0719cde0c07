// The check cache over Win32: FILE_BASIC_INFO's times and the file id
// decide, the cache file is the user's alone, and a cache that others may
// write is ignored.
#include "cache/check_cache.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h: the access-list calls.
#include <aclapi.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/library.h"
#include "lib/log.h"
#include "platform/os/win32_error.h"
#include "support/log_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Each test walks a record through two loads of the cache: one CheckCache looks the file up,
// records a hash and saves, and a second one, loaded from the same cache file, shows whether that
// record is still believed. The step handed to the cache here is 50 ms, and a record taken within
// a step of the file's last change must not count.
constexpr std::int64_t kStepNs = 50'000'000;
// Sleeps 120 ms, more than two steps of 50 ms, so a change made before the call is clearly older
// than one step after it.
void WaitOutStep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

// The name is relative to the game folder and has to match file_ in the fixture. The hash is not
// computed from the file's content; the cache merely has to hand back what was recorded.
constexpr char kName[] = "data\\a.pak";
constexpr char kHash[] = "0123456789AB";

// Shares reading, writing and deletion, so a handle from here does not block other opens or a
// replacement of the file. A failed open marks the test as failed but still returns the invalid
// handle.
UniqueHandle OpenFile(const fs::path& path, DWORD access) {
  UniqueHandle file(
      CreateFileA(path.string().c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(file.valid()) << path;
  return file;
}

FILETIME WriteTimeOf(const fs::path& path) {
  FILETIME written{};
  UniqueHandle file = OpenFile(path, GENERIC_READ);
  EXPECT_TRUE(GetFileTime(file.get(), nullptr, nullptr, &written));
  return written;
}

// FILE_WRITE_ATTRIBUTES is all SetFileTime needs, and the null arguments leave the creation and
// access times alone. The ASSERT leaves this function only, not the test that called it.
void SetWriteTime(const fs::path& path, const FILETIME& written) {
  UniqueHandle file = OpenFile(path, FILE_WRITE_ATTRIBUTES);
  ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
}

class CheckCacheWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceLibStart();
    UseLogFile(log_.string());
    fs::create_directories(game_ / "data");
    WriteTestFile(file_, "content of a.pak");
  }
  void TearDown() override { ServiceLibShutdown(); }

  // Builds a fresh object from the file on disk, as a later run would, so only what was saved can
  // come back.
  CheckCache Load() { return CheckCache(CacheFile(), game_.string(), kStepNs); }
  // One file's turn in a check: look it up and, on a miss, record the given hash under the
  // identity the lookup returned. The result is what the lookup found before recording, so nullopt
  // means a miss. The new record reaches the disk only with Save.
  std::optional<std::string> RunCheck(CheckCache& cache,
                                      const std::string& hash = kHash) {
    UniqueHandle file = OpenFile(file_, GENERIC_READ);
    const CheckLookup lookup =
        cache.Check(kName, reinterpret_cast<NativeFile>(file.get()));
    EXPECT_TRUE(lookup.identity);
    if (!lookup.hash && lookup.identity) {
      cache.Record(kName, *lookup.identity, hash);
    }
    return lookup.hash;
  }
  // Leaves a saved record that the next load may believe, because the wait comes before the
  // lookup. It expects a miss, so callers must not have a usable record for the file already.
  void RecordSettled() {
    WaitOutStep();
    CheckCache cache = Load();
    EXPECT_FALSE(RunCheck(cache));
    EXPECT_EQ(cache.Save(), "");
  }
  std::string CacheFile() const { return CheckCacheFile(game_.string()); }

  // Declared first because the members below are built from it in order; being destroyed last, it
  // also outlives the environment setting that points into it.
  TempDir dir_;
  ScopedEnv appData_{"LOCALAPPDATA", dir_.str()};
  fs::path log_ = dir_ / "updating.log";
  fs::path game_ = dir_ / "game";
  fs::path file_ = game_ / "data" / "a.pak";
};

struct Change {
  const char* what;
  void (*apply)(const fs::path& file);
  bool trusted;
};

const Change kChanges[] = {
    {"nothing", [](const fs::path&) {}, true},
    {"one byte, with the write time restored",
     [](const fs::path& file) {
       const FILETIME written = WriteTimeOf(file);
       {
         // The inner block closes this handle before the write time is put back, since a handle
         // open for writing can still update that time when it closes.
         UniqueHandle handle = OpenFile(file, GENERIC_WRITE);
         DWORD put = 0;
         ASSERT_TRUE(WriteFile(handle.get(), "C", 1, &put, nullptr));
       }
       SetWriteTime(file, written);
       // Overwriting the first byte keeps the length at 16, so neither size nor write time gives
       // the change away.
       ASSERT_EQ(fs::file_size(file), 16u);
     },
     false},
    {"replaced by another file of the same size and write time",
     [](const fs::path& file) {
       const FILETIME written = WriteTimeOf(file);
       const fs::path other = file.string() + ".new";
       // Also 16 bytes, and given the old write time before the move, so the replacement differs
       // in content and in being another file.
       WriteTestFile(other, "CONTENT OF A.PAK");
       SetWriteTime(other, written);
       ASSERT_TRUE(MoveFileExA(other.string().c_str(), file.string().c_str(),
                               MOVEFILE_REPLACE_EXISTING));
     },
     false},
};

TEST_F(CheckCacheWin32Test, ARecordIsTrustedOnlyWhileTheFileIsUnchanged) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    // Without this the record of the previous case could answer, and RecordSettled expects a miss.
    fs::remove(CacheFile());
    WriteTestFile(file_, "content of a.pak");
    RecordSettled();
    change.apply(file_);
    CheckCache next = Load();
    EXPECT_EQ(next.ignored(), "");
    // The second hash differs from kHash, so a hit can be told apart: a believed record yields
    // 0123456789AB, a rejected one nullopt.
    EXPECT_EQ(
        RunCheck(next, "FFFFFFFFFFFF"),
        change.trusted ? std::optional<std::string>(kHash) : std::nullopt);
  }
}

TEST_F(CheckCacheWin32Test,
       ARecordTakenInTheStepOfTheLastChangeIsNeverTrusted) {
  // SetUp has just written the file and nothing waits before this lookup, so the record falls into
  // the step of the change. Waiting after the save does not help: what counts is the file's age
  // when the record was taken.
  CheckCache cache = Load();
  EXPECT_FALSE(RunCheck(cache));
  EXPECT_EQ(cache.Save(), "");
  WaitOutStep();
  CheckCache next = Load();
  EXPECT_FALSE(RunCheck(next));
}

TEST_F(CheckCacheWin32Test, CacheFileLiesInLocalAppData) {
  const std::string file = CacheFile();
  EXPECT_EQ(fs::path(file).parent_path(), dir_ / "VellumtideCheck");
  EXPECT_EQ(fs::path(file).extension(), ".cache");
  // With the variable unset there is no place for the cache, which shows as an empty path and not
  // as an error.
  ScopedEnv none("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(CheckCacheFile(game_.string()), "");
}

// A cache that cannot be used is ignored with one line and replaced.
TEST_F(CheckCacheWin32Test, DamagedOrShortCachesAreIgnored) {
  const struct {
    const char* what;
    void (*apply)(const fs::path& file);
    const char* why;
  } cases[] = {
      {"damaged",
       [](const fs::path& f) {
         std::string bytes = ReadTestFile(f);
         // Flips one bit near the end and keeps the length, so this case cannot pass for a
         // truncated file.
         bytes[bytes.size() - 3] ^= 1;
         WriteTestFile(f, bytes);
       },
       "it is damaged"},
      {"truncated",
       [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 10); },
       "it is truncated"},
      {"missing", [](const fs::path& f) { fs::remove(f); },
       "it does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(CacheFile());
    RecordSettled();
    c.apply(CacheFile());
    // The log is set up again after RecordSettled, whose own load finds no cache file, because the
    // comparison below wants exactly one line.
    UseLogFile(log_.string());
    CheckCache cache = Load();
    EXPECT_EQ(cache.ignored(), c.why);
    EXPECT_EQ(LogTexts(log_),
              std::vector<std::string>{"Check cache " + CacheFile() +
                                       " ignored: " + c.why});
    // An ignored cache still works as an empty one: the lookup misses, the new record is saved,
    // and the next load accepts the file.
    EXPECT_FALSE(RunCheck(cache));
    EXPECT_EQ(cache.Save(), "");
    EXPECT_EQ(Load().ignored(), "");
  }
}

TEST_F(CheckCacheWin32Test, ACacheEveryoneMayWriteIsIgnored) {
  RecordSettled();
  // Everyone gets write access beside the user's own.
  EXPLICIT_ACCESS_A everyone{};
  BuildExplicitAccessWithNameA(&everyone, const_cast<char*>("Everyone"),
                               GENERIC_WRITE, GRANT_ACCESS, NO_INHERITANCE);
  PACL acl = nullptr;
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string file = CacheFile();
  // old points into descriptor, so descriptor must stay allocated until SetEntriesInAclA has
  // merged the old entries into acl. Only acl and descriptor are freed for the same reason.
  ASSERT_EQ(GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &old, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_EQ(SetEntriesInAclA(1, &everyone, old, &acl), ERROR_SUCCESS);
  ASSERT_EQ(SetNamedSecurityInfoA(file.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            ERROR_SUCCESS);
  LocalFree(acl);
  LocalFree(descriptor);
  UseLogFile(log_.string());
  CheckCache cache = Load();
  EXPECT_EQ(cache.ignored(), "it is writable by other users");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Save(), "");
  // Saving must also get rid of the wide access list, or this load would ignore the cache again.
  EXPECT_EQ(Load().ignored(), "");
}

TEST_F(CheckCacheWin32Test, WithoutACacheFolderTheCheckGoesOn) {
  // A file where the cache folder should be.
  WriteTestFile(dir_ / "VellumtideCheck", "");
  CheckCache cache = Load();
  WaitOutStep();
  EXPECT_FALSE(RunCheck(cache));
  // Save reports the failure as text and does not throw, so a check can finish without its cache.
  EXPECT_NE(cache.Save(), "");
  CheckCache next = Load();
  EXPECT_NE(next.ignored(), "");
  // Nothing was kept, so the lookup misses again; the file is simply checked anew.
  EXPECT_FALSE(RunCheck(next));
}

}  // namespace
}  // namespace vellumtide
