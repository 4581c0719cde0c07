// Packing throughput of the publishing tool on a 1 GiB game tree (half
// text-like, half random, in files from 128 KiB to 64 MiB), against the
// ideal of single-threaded zlib compress2 at the same level on every core.
//
// Reference: compress2 of each file of the tree in turn, on one thread, into
// a fresh output buffer (PackGame allocates fresh buffers too); the files are
// read into memory before timing, so the reference does no I/O at all.
// PackGame: the whole command, reading the tree, compressing on every core
// (libdeflate), hashing and writing the site; wall-clock time. ratio =
// PackGame's MB/s divided by (reference MB/s x cores); the target is 1.6 or
// more. size_vs_zlib = PackGame's zlib streams (the packed files without
// their 12-byte headers) divided by the reference's compress2 output; the
// target is 1.01 or less.
//
// Incremental pack: version 2 of the tree with 1% of its files (every 100th,
// same sizes, new content) changed, packed beside version 1, against a pack of
// the same version 2 into an empty site, in one run. incremental_s and
// full_s are wall-clock seconds; speedup = full_s / incremental_s, the
// target 5 or more.
//
// Wall-clock figures need a quiet machine. CPU time tells the same story
// under load: cpu_ratio = the reference's CPU time / PackGame's (all its
// threads, kernel included), the share of PackGame's work that is
// compressing; core_use = PackGame's CPU time / (wall time x cores), how
// busy it kept the cores. On a quiet machine ratio ~ cpu_ratio x core_use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/update_format.h"
#include "support/temp_dir.h"
#include "tools/publish/pack/pack_game.h"

namespace vellumtide {

using publish::PackGame;
using publish::PackOptions;
using publish::PackResult;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kLevel = 6;

// Words of a skewed vocabulary in lines, about 3:1 at level 6.
std::string TextLike(std::size_t n, std::mt19937_64& gen) {
  static const std::vector<std::string> words = [] {
    std::mt19937 g(3);
    std::vector<std::string> w(1024);
    for (auto& word : w) {
      const std::size_t len = 2 + g() % 9;
      for (std::size_t i = 0; i < len; ++i)
        word += static_cast<char>('a' + g() % 26);
    }
    return w;
  }();
  std::string text;
  text.reserve(n + 16);
  while (text.size() < n) {
    const std::uint64_t r = gen();
    // Skewed: low indices far more often.
    text += words[(r % 1024) * (r >> 10 & 1023) / 1024];
    text += (r >> 20) % 12 == 0 ? '\n' : ' ';
  }
  text.resize(n);
  return text;
}

std::string Random(std::size_t n, std::mt19937_64& gen) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The tree, written once per run: each half is 2 x 64 MiB, 8 x 16 MiB,
// 32 x 4 MiB and 1024 x 128 KiB = 512 MiB.
class GameTree {
 public:
  GameTree() {
    std::mt19937_64 gen(42);
    const struct {
      int count;
      std::size_t size;
    } kinds[] = {
        {2, 64 * kMiB}, {8, 16 * kMiB}, {32, 4 * kMiB}, {1024, kMiB / 8}};
    for (const bool text : {true, false}) {
      for (const auto& k : kinds) {
        for (int i = 0; i < k.count; ++i) {
          const fs::path file = dir_ / "game" / (text ? "text" : "bin") /
                                std::to_string(k.size) /
                                (std::to_string(i) + ".dat");
          WriteTestFile(file,
                        text ? TextLike(k.size, gen) : Random(k.size, gen));
          files_.push_back(file);
          bytes_ += k.size;
        }
      }
    }
  }
  fs::path game() const { return dir_ / "game"; }
  fs::path site() const { return dir_ / "site"; }
  const std::vector<fs::path>& files() const { return files_; }
  std::size_t bytes() const { return bytes_; }

 private:
  TempDir dir_;
  std::vector<fs::path> files_;
  std::size_t bytes_ = 0;
};

GameTree& Tree() {
  static GameTree tree;
  return tree;
}

// Set by BM_Compress2SingleThread.
double referenceMBps = 0;
double referenceCpuSeconds = 0;
double referencePackedBytes = 0;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and kernel time of every thread of the process so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) +
           static_cast<double>(v.tv_usec) * 1e-6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void BM_Compress2SingleThread(benchmark::State& state) {
  GameTree& tree = Tree();
  for (auto _ : state) {
    double seconds = 0;
    double cpu = 0;
    double packed = 0;
    for (const fs::path& file : tree.files()) {
      const std::string content = ReadTestFile(file);
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ThreadCpuSeconds();
      uLongf size = compressBound(static_cast<uLong>(content.size()));
      std::unique_ptr<Bytef[]> out(new Bytef[size]);
      const int rc = compress2(out.get(), &size,
                               reinterpret_cast<const Bytef*>(content.data()),
                               static_cast<uLong>(content.size()), kLevel);
      benchmark::DoNotOptimize(out.get());
      cpu += ThreadCpuSeconds() - cpuStart;
      seconds += std::chrono::duration<double>(
                     std::chrono::steady_clock::now() - start)
                     .count();
      if (rc != Z_OK) state.SkipWithError("compress2 failed");
      packed += static_cast<double>(size);
    }
    state.SetIterationTime(seconds);
    referenceMBps = static_cast<double>(tree.bytes()) / 1e6 / seconds;
    referenceCpuSeconds = cpu;
    referencePackedBytes = packed;
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * tree.bytes()));
  state.counters["MBps"] = referenceMBps;
  state.counters["cpu_s"] = referenceCpuSeconds;
}

void BM_PackGame(benchmark::State& state) {
  GameTree& tree = Tree();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int version = 0;
  double bytes = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    PackOptions o;
    o.game = tree.game();
    o.site = tree.site();
    o.version = ++version;
    o.level = kLevel;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    const PackResult r = PackGame(o);
    cpu += ProcessCpuSeconds() - cpuStart;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    wall += seconds;
    bytes += static_cast<double>(r.gameBytes);
    state.SetIterationTime(seconds);
    state.counters["packed_share"] =
        static_cast<double>(r.packedBytes) / static_cast<double>(r.gameBytes);
    if (referencePackedBytes > 0) {
      const auto headers =
          static_cast<double>(r.entries.size() * kPackedHeaderSize);
      state.counters["size_vs_zlib"] =
          (static_cast<double>(r.packedBytes) - headers) / referencePackedBytes;
    }
    fs::remove_all(tree.site());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * tree.bytes()));
  const double mbps = bytes / 1e6 / wall;
  state.counters["MBps"] = mbps;
  state.counters["cores"] = cores;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["core_use"] = cpu / (wall * cores);
  if (referenceMBps > 0) {
    state.counters["ratio"] = mbps / (referenceMBps * cores);
    state.counters["cpu_ratio"] =
        referenceCpuSeconds * static_cast<double>(state.iterations()) / cpu;
  }
}

double SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_IncrementalPack(benchmark::State& state) {
  GameTree& tree = Tree();
  TempDir dir;
  // Version 2: hard links to version 1's files but for every 100th.
  const fs::path game2 = dir / "game2";
  std::mt19937_64 gen(7);
  std::int64_t changed = 0;
  for (std::size_t i = 0; i < tree.files().size(); ++i) {
    const fs::path& file = tree.files()[i];
    const fs::path copy = game2 / fs::relative(file, tree.game());
    fs::create_directories(copy.parent_path());
    if (i % 100 == 0) {
      WriteTestFile(copy, Random(fs::file_size(file), gen));
      ++changed;
    } else {
      fs::create_hard_link(file, copy);
    }
  }
  auto options = [&](const fs::path& game, const fs::path& site, int version) {
    PackOptions o;
    o.game = game;
    o.site = site;
    o.version = version;
    o.level = kLevel;
    return o;
  };
  double incremental = 0;
  double full = 0;
  std::int64_t reused = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "fresh");
    PackGame(options(tree.game(), dir / "site", 1));
    const double inc = SecondsOf([&] {
      reused = PackGame(options(game2, dir / "site", 2)).reusedFiles;
    });
    const double all =
        SecondsOf([&] { PackGame(options(game2, dir / "fresh", 2)); });
    state.SetIterationTime(inc);
    incremental += inc;
    full += all;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["changed_files"] = static_cast<double>(changed);
  state.counters["reused_files"] = static_cast<double>(reused);
  state.counters["incremental_s"] = incremental / n;
  state.counters["full_s"] = full / n;
  state.counters["speedup"] = full / incremental;
}

BENCHMARK(BM_Compress2SingleThread)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PackGame)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_IncrementalPack)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

}  // namespace vellumtide

BENCHMARK_MAIN();
