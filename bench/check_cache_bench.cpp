// The verified-file check cache against hashing, over a game of 2,000 files
// of 5 MiB (10 GiB), made sparse with ftruncate: reading a hole costs no
// disk, so what the rows compare is the MD5 work that the cache saves. One
// read of every file first puts the holes' pages in the page cache.
//  FirstRun          the check as it is (length, the whole file read into a
//                    fresh buffer, MD5Hex, for every file) against the same
//                    with the cache's work around it (identity from the
//                    open file, Record, Save), in turns, two runs each; the
//                    fastest of each, by wall and by CPU time (target:
//                    with / without at most 1.02).
//  CacheWorkAlone    that added work without the hashing, as a share of
//                    the run without the cache.
//  WarmCache         a run whose every file is trusted: load, open, Check
//                    (target at least 200x faster than the run without the
//                    cache, under 0.5 s).
//  Load5000          a cache of 5,000 records: its file size, load time,
//                    the heap it keeps and the peak of heap in use while it
//                    loads (counted at operator new and delete).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cache/check_cache.h"
#include "codec/md5_digest.h"
#include "lib/file_helpers.h"
#include "platform/os/unique_fd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Heap bytes handed out through operator new and not yet given back, and
// their peak since the last reset: the memory a cache takes while it loads.
namespace {
std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = heapNow += malloc_usable_size(block);
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heapNow -= malloc_usable_size(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace vellumtide {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr std::int64_t kFileSize = std::int64_t{5} << 20;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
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

// The fastest run without the cache, by wall time: what the cache rows
// compare with.
double withoutSeconds = 0;

struct Pass {
  double wall = 0;
  double cpu = 0;
};

Pass Timed(const std::function<void()>& run) {
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  run();
  return {SecondsSince(start), CpuSeconds() - cpuStart};
}

void HashEveryFile(const Game& game) {
  for (const std::string& path : game.paths) {
    benchmark::DoNotOptimize(HashAsToday(path));
  }
}

// Returns false when the cache did not take every file.
bool HashEveryFileWithCache(const Game& game) {
  game.DropCache();
  CheckCache cache = game.Cache();
  for (int i = 0; i < kFiles; ++i) {
    UniqueFd fd(open(game.paths[i].c_str(), O_RDONLY | O_CLOEXEC));
    const CheckLookup lookup = cache.Check(ListName(i), fd.get());
    const std::string hash = HashAsToday(game.paths[i]);
    if (lookup.identity) cache.Record(ListName(i), *lookup.identity, hash);
  }
  return cache.Save().empty() && cache.size() == kFiles;
}

void BM_FirstRun(benchmark::State& state) {
  const Game& game = TheGame();
  for (auto _ : state) {
    std::vector<char> buffer(kFileSize);
    for (const std::string& path : game.paths) {
      ReadFilePart(path, buffer.data(), 0,
                   static_cast<std::int32_t>(kFileSize));
    }
    Pass without{1e9, 1e9};
    Pass with{1e9, 1e9};
    bool whole = true;
    for (int turn = 0; turn < 2; ++turn) {
      const Pass a = Timed([&] { HashEveryFile(game); });
      const Pass b =
          Timed([&] { whole = HashEveryFileWithCache(game) && whole; });
      without = {std::min(without.wall, a.wall), std::min(without.cpu, a.cpu)};
      with = {std::min(with.wall, b.wall), std::min(with.cpu, b.cpu)};
    }
    if (!whole) state.SkipWithError("the cache was not written whole");
    withoutSeconds = without.wall;
    state.SetIterationTime(with.wall);
    state.counters["without_s"] = without.wall;
    state.counters["with_s"] = with.wall;
    state.counters["without_cpu_s"] = without.cpu;
    state.counters["with_cpu_s"] = with.cpu;
    state.counters["ratio_wall"] = with.wall / without.wall;
    state.counters["ratio_cpu"] = with.cpu / without.cpu;
  }
  state.counters["GiB"] = static_cast<double>(kFiles * kFileSize) / (1 << 30);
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
  state.counters["share_of_run_without"] = seconds / withoutSeconds;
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
  state.counters["speedup"] = withoutSeconds / seconds;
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
    const std::size_t before = heapNow;
    heapPeak = before;
    const auto start = Clock::now();
    CheckCache cache = CheckCache::ForGameFolder(folder);
    state.SetIterationTime(SecondsSince(start));
    keptMiB = static_cast<double>(heapNow - before) / (1 << 20);
    peakMiB = static_cast<double>(heapPeak - before) / (1 << 20);
    if (cache.size() != static_cast<std::size_t>(kMaxListEntries)) {
      state.SkipWithError("the cache did not load whole");
    }
  }
  state.counters["records"] = kMaxListEntries;
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(file)) / 1024;
  state.counters["heap_kept_MiB"] = keptMiB;
  state.counters["heap_peak_MiB"] = peakMiB;
}

}  // namespace

BENCHMARK(BM_FirstRun)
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
