// The verified-file check cache against hashing, over a game of 2,000 files
// of 5 MiB (10 GiB), made sparse with ftruncate: reading a hole costs no
// disk, so what the rows compare is the MD5 work that the cache saves.
//  HashEveryFile       the check as it is: length, the whole file read into
//                      a fresh buffer, MD5Hex, for every file.
//  FirstRunWithCache   the same with the cache's work around it (identity
//                      from the open file, Record, Save): against the row
//                      above (target at most 1.02x).
//  CacheWorkAlone      that added work without the hashing, as a share of
//                      HashEveryFile's time.
//  WarmCache           a run whose every file is trusted: load, open, Check
//                      (target at least 200x faster than HashEveryFile,
//                      under 0.5 s).
//  Load5000            a cache of 5,000 records: its file size, load time,
//                      the heap it keeps and the peak resident growth of
//                      loading it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/check_cache.h"
#include "codec/md5_digest.h"
#include "lib/file_helpers.h"
#include "platform/os/unique_fd.h"
#include "support/process_usage.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumtide {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr std::int64_t kFileSize = std::int64_t{5} << 20;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ListName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "data\\pack%02d\\file%04d.pak", i / 100, i);
  return name;
}

// The game, made once for all rows, and the cache folder beside it.
struct Game {
  TempDir dir;
  ScopedEnv cacheHome{"XDG_CACHE_HOME", (dir / "cache").string()};
  fs::path folder = dir / "game";
  std::vector<std::string> paths;

  Game() {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = folder / "data" /
                            ("pack" + std::to_string(i / 100)) /
                            ("file" + std::to_string(i) + ".pak");
      fs::create_directories(path.parent_path());
      UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      if (!fd.valid() || ftruncate(fd.get(), kFileSize) != 0) std::abort();
      paths.push_back(path.string());
    }
    // Files younger than the cache's time step are never trusted.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTimeGranularityNs) +
                                std::chrono::milliseconds(100));
  }
  CheckCache Cache() const {
    return CheckCache::ForGameFolder(folder.string());
  }
  void DropCache() const { fs::remove(CheckCacheFile(folder.string())); }
};

Game& TheGame() {
  static Game game;
  return game;
}

// What the check does with one file today.
std::string HashAsToday(const std::string& path) {
  const std::int64_t length = GetFileLength(path);
  const auto count = static_cast<std::int32_t>(length);
  auto data =
      std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(count));
  ReadFilePart(path, data.get(), 0, count);
  return MD5Hex(data.get(), count).substr(0, kListHashLength);
}

double hashEverySeconds = 0;

void BM_HashEveryFile(benchmark::State& state) {
  const Game& game = TheGame();
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const std::string& path : game.paths) {
      benchmark::DoNotOptimize(HashAsToday(path));
    }
    hashEverySeconds = SecondsSince(start);
    state.SetIterationTime(hashEverySeconds);
  }
  state.counters["files"] = kFiles;
  state.counters["GiB"] = static_cast<double>(kFiles * kFileSize) / (1 << 30);
  state.counters["MB_per_s"] = kFiles * kFileSize / 1e6 / hashEverySeconds;
}

void BM_FirstRunWithCache(benchmark::State& state) {
  const Game& game = TheGame();
  double seconds = 0;
  for (auto _ : state) {
    game.DropCache();
    const auto start = Clock::now();
    CheckCache cache = game.Cache();
    for (int i = 0; i < kFiles; ++i) {
      UniqueFd fd(open(game.paths[i].c_str(), O_RDONLY | O_CLOEXEC));
      const CheckLookup lookup = cache.Check(ListName(i), fd.get());
      const std::string hash = HashAsToday(game.paths[i]);
      if (lookup.identity) cache.Record(ListName(i), *lookup.identity, hash);
    }
    if (!cache.Save().empty() || cache.size() != kFiles) {
      state.SkipWithError("the cache was not written whole");
    }
    seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
  }
  state.counters["vs_hash_every_file"] = seconds / hashEverySeconds;
}

void BM_CacheWorkAlone(benchmark::State& state) {
  const Game& game = TheGame();
  const std::string hash = "0123456789AB";
  double seconds = 0;
  for (auto _ : state) {
    game.DropCache();
    const auto start = Clock::now();
    CheckCache cache = game.Cache();
    for (int i = 0; i < kFiles; ++i) {
      UniqueFd fd(open(game.paths[i].c_str(), O_RDONLY | O_CLOEXEC));
      const CheckLookup lookup = cache.Check(ListName(i), fd.get());
      if (lookup.identity) cache.Record(ListName(i), *lookup.identity, hash);
    }
    benchmark::DoNotOptimize(cache.Save());
    seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
  }
  state.counters["share_of_hash_every_file"] = seconds / hashEverySeconds;
}

void BM_WarmCache(benchmark::State& state) {
  const Game& game = TheGame();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    CheckCache cache = game.Cache();
    int trusted = 0;
    for (int i = 0; i < kFiles; ++i) {
      UniqueFd fd(open(game.paths[i].c_str(), O_RDONLY | O_CLOEXEC));
      trusted += cache.Check(ListName(i), fd.get()).hash ? 1 : 0;
    }
    seconds = SecondsSince(start);
    state.SetIterationTime(seconds);
    if (trusted != kFiles) state.SkipWithError("not every file was trusted");
  }
  state.counters["speedup"] = hashEverySeconds / seconds;
}

void BM_Load5000(benchmark::State& state) {
  TempDir dir;
  ScopedEnv cacheHome("XDG_CACHE_HOME", (dir / "cache").string());
  const std::string folder = (dir / "game").string();
  std::string file;
  {
    CheckCache cache = CheckCache::ForGameFolder(folder);
    file = cache.file();
    FileIdentity identity;
    identity.size = kFileSize;
    identity.modified = identity.changed = 1'600'000'000'000'000'000;
    for (int i = 0; i < kMaxListEntries; ++i) {
      identity.fileIdLow = static_cast<std::uint64_t>(i);
      // Names of the length real lists have.
      cache.Record("data\\maps\\region" + std::to_string(i % 50) + "\\tile" +
                       std::to_string(i) + "_textures.pak",
                   identity, "0123456789AB");
    }
    if (!cache.Save().empty()) state.SkipWithError("no cache written");
  }
  double keptMiB = 0;
  double peakMiB = 0;
  for (auto _ : state) {
    const double heapBefore = HeapInUseMiB();
    const double residentBefore = ProcStatusMiB("VmRSS");
    ResetPeakMemory();
    const auto start = Clock::now();
    CheckCache cache = CheckCache::ForGameFolder(folder);
    state.SetIterationTime(SecondsSince(start));
    keptMiB = HeapInUseMiB() - heapBefore;
    peakMiB = ProcStatusMiB("VmHWM") - residentBefore;
    if (cache.size() != static_cast<std::size_t>(kMaxListEntries)) {
      state.SkipWithError("the cache did not load whole");
    }
  }
  state.counters["records"] = kMaxListEntries;
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(file)) / 1024;
  state.counters["heap_kept_MiB"] = keptMiB;
  state.counters["peak_rss_growth_MiB"] = peakMiB;
}

}  // namespace

BENCHMARK(BM_HashEveryFile)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstRunWithCache)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CacheWorkAlone)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmCache)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load5000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace vellumtide

BENCHMARK_MAIN();
