// The update engine under a real 10 ms timer against nginx on loopback:
//  CheckGame       a 1 GiB game of 2000 files that all match: bytes hashed
//                  per second against the ceiling of 1000000 bytes a tick,
//                  and the work time of a tick (p99, max).
//  CheckGameCache  the same check over 2000 files of 5 MiB (10 GiB, sparse:
//                  made with ftruncate, so the disk holds nothing and the
//                  hashing is what costs) without the check cache, with it
//                  on its first run, and with it warm: stage 3's time of
//                  each, warm against without (target at least 200x, under
//                  0.5 s) and first against without (target at most 1.02).
//  SmallDownloads  2000 files of 4 KiB: files per second against two
//                  collected downloads a tick.
//  LargeDownloads  4 files of 64 MiB: MB/s against two streams of the read
//                  loop's ceiling (16384 bytes, then a 1 ms pause).
//  SignedLargeDownloads  the same download from a signed tree with and
//                  without the key: what the signed check costs, as a
//                  fraction of the download's time.
//  HostileRows     hostile answers, one run each, the peak memory of each
//                  against 2.1 x the largest body + 32 MiB: a list that
//                  never ends (50 MB served), a packed file far longer than
//                  listed (1 GiB announced for a 1 MiB entry), and a bomb
//                  (list and header say 10 bytes, the stream gives 2 GB).
// Each reports the peak resident memory of its run, and the pages the tick
// thread touched for the first time (tick_faults, tick_faults_max); the
// download rows also the time the checks of a staged file take (length and
// MD5 digest). VT_BENCH_KEEP_LOG=FILE keeps LargeDownloads' updating.log,
// whose times show each transfer, each slot's wait and each unpacking tick.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5_digest.h"
#include "engine/file_list.h"
#include "engine/main_form.h"
#include "engine/update_state.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/engine_fixture.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/ed25519.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::FormatFileList;
using publish::ListHash;
using publish::PackedFileRelativePath;
using publish::PackFile;
using publish::VersionFolder;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVersion = 1;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr double kTicksPerSecond = 100.0;

// Fast, reproducible, incompressible bytes.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::size_t n = std::min<std::size_t>(8, size - i);
    std::memcpy(bytes.data() + i, &x, n);
  }
  return bytes;
}

// The process's peak resident memory since the last reset, in MiB.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[at];
}

// A game folder as working folder, TEMP, and nginx on loopback serving
// site, as a studio's host would.
struct Rig {
  TempDir game;
  TempDir temp;
  TempDir site;
  NginxServer server{site.path()};
  ProgramModules modules;
  WorkingDirScope workingDir{game.path()};
  ScopedEnv tempEnv{"TEMP", temp.str()};
  NullView view;

  // What a run against this rig starts from (TEMP is set by now).
  UpdateSettings Settings() const {
    UpdateSettings settings = BuiltUpdateSettings();
    settings.UpdateHost = server.hostPort();
    settings.targetVersion = kVersion;
    return settings;
  }
  fs::path VersionDir() const { return VersionFolder(site.path(), kVersion); }
};

struct Run {
  double stage3Seconds = 0;   // first stage-3 tick until stage 4
  double beforeLastTick = 0;  // first stage-3 tick until the last one began
  int stage3Ticks = 0;
  std::vector<double> workMs;  // each stage-3 tick's own time
  // Pages the tick thread touched for the first time in its stage-3 ticks:
  // unlike the times, a count the machine's load does not change.
  long tickFaults = 0;
  long tickFaultsMax = 0;
  bool ok = false;
};

long ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Drives the form like a window timer: a tick every 10 ms on absolute
// deadlines; a late tick is not made up for.
Run RunUpdate(Rig& rig, const UpdateSettings& settings) {
  SystemUpdateEnv env = RealUpdateEnv(rig.modules.requests());
  TMainForm form(rig.view, settings, env);
  form.Activate();
  const TUpdateStage& updateState = form.run().state().updateState;
  Run run;
  Clock::time_point stage3Start{};
  auto next = Clock::now();
  while (updateState != TUpdateStage::kAwaitingUpdate &&
         updateState != TUpdateStage::kFailed) {
    std::this_thread::sleep_until(next);
    const TUpdateStage stage = updateState;
    const auto begin = Clock::now();
    if (stage == TUpdateStage::kDownloading && run.stage3Ticks == 0) {
      stage3Start = begin;
    }
    const long faultsBefore = ThreadPageFaults();
    form.Tick();
    const auto end = Clock::now();
    if (stage == TUpdateStage::kDownloading) {
      const long faults = ThreadPageFaults() - faultsBefore;
      run.tickFaults += faults;
      run.tickFaultsMax = std::max(run.tickFaultsMax, faults);
      ++run.stage3Ticks;
      run.workMs.push_back(
          std::chrono::duration<double, std::milli>(end - begin).count());
      if (updateState == TUpdateStage::kAllDownloaded) {
        run.stage3Seconds =
            std::chrono::duration<double>(end - stage3Start).count();
        run.beforeLastTick =
            std::chrono::duration<double>(begin - stage3Start).count();
      }
    }
    next += kTick;
    if (next < end) next = end;
  }
  run.ok = updateState == TUpdateStage::kAwaitingUpdate;
  return run;
}

// A 1 ms pause as the read loop makes it, measured.
double MeasuredPauseMs() {
  constexpr int kRounds = 200;
  const auto begin = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - begin)
             .count() /
         kRounds;
}

void Report(benchmark::State& state, const Run& run, double peakMiB) {
  state.counters["ticks"] = run.stage3Ticks;
  state.counters["tick_p50_ms"] = Percentile(run.workMs, 0.50);
  state.counters["tick_p99_ms"] = Percentile(run.workMs, 0.99);
  state.counters["tick_max_ms"] = Percentile(run.workMs, 1.0);
  state.counters["peak_MiB"] = peakMiB;
  state.counters["tick_faults"] = static_cast<double>(run.tickFaults);
  state.counters["tick_faults_max"] = static_cast<double>(run.tickFaultsMax);
  if (!run.ok) state.SkipWithError("the update did not complete");
}

// A zlib stream of `count` bytes `c`, made without holding them.
std::string ZlibOfRepeats(char c, std::size_t count) {
  const std::string chunk(1 << 20, c);
  z_stream strm{};
  deflateInit(&strm, 9);
  std::string out;
  char buffer[1 << 16];
  std::size_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t n = std::min(left, chunk.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    strm.avail_in = static_cast<uInt>(n);
    do {
      strm.next_out = reinterpret_cast<Bytef*>(buffer);
      strm.avail_out = sizeof buffer;
      deflate(&strm, flush);
      out.append(buffer, sizeof buffer - strm.avail_out);
    } while (strm.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&strm);
  return out;
}

// What checking one staged file of `size` bytes costs: its MD5 digest.
double CheckMs(std::size_t size) {
  const std::string content = RandomBytes(size, 7);
  const auto begin = Clock::now();
  benchmark::DoNotOptimize(
      MD5Hex(content.data(), static_cast<std::int32_t>(content.size())));
  return std::chrono::duration<double, std::milli>(Clock::now() - begin)
      .count();
}

void BM_CheckGame(benchmark::State& state) {
  constexpr int kFiles = 2000;
  constexpr std::size_t kSize = (std::size_t{1} << 30) / kFiles + 1;
  Rig rig;
  std::vector<FileListEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name =
        "d" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".bin";
    const std::string content = RandomBytes(kSize, i);
    WriteTestFile(NativePath(rig.game.path(), name), content);
    entries.push_back({name, ListHash(content.data(), content.size()),
                       static_cast<std::int64_t>(kSize + kPackedHeaderSize),
                       static_cast<std::int64_t>(kSize)});
  }
  WriteTestFile(rig.VersionDir() / kFileListName, FormatFileList(entries));

  for (auto _ : state) {
    ResetPeakMemory();
    const Run run = RunUpdate(rig, rig.Settings());
    const double bytes = static_cast<double>(kSize) * kFiles;
    const double perSecond = bytes / run.stage3Seconds;
    state.counters["MB_per_s"] = perSecond / 1e6;
    state.counters["ceiling_ratio"] = perSecond / (1e6 * kTicksPerSecond);
    state.counters["bytes_per_tick"] = bytes / run.stage3Ticks;
    Report(state, run, PeakMemoryMiB());
  }
}

void BM_CheckGameCache(benchmark::State& state) {
  constexpr int kFiles = 2000;
  constexpr std::int64_t kSize = std::int64_t{5} << 20;
  Rig rig;
  TempDir cacheHome;
  ScopedEnv cacheEnv{"XDG_CACHE_HOME", cacheHome.str()};
  const std::string zeros(static_cast<std::size_t>(kSize), '\0');
  const std::string hash = ListHash(zeros.data(), zeros.size());
  std::vector<FileListEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name =
        "d" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".bin";
    const fs::path path = NativePath(rig.game.path(), name);
    fs::create_directories(path.parent_path());
    std::ofstream{path};
    fs::resize_file(path, static_cast<std::uintmax_t>(kSize));
    entries.push_back({name, hash, kSize + kPackedHeaderSize, kSize});
  }
  WriteTestFile(rig.VersionDir() / kFileListName, FormatFileList(entries));

  UpdateSettings cached = rig.Settings();
  cached.checkCache = true;
  for (auto _ : state) {
    const Run without = RunUpdate(rig, rig.Settings());
    const Run first = RunUpdate(rig, cached);
    const Run warm = RunUpdate(rig, cached);
    state.counters["without_s"] = without.stage3Seconds;
    state.counters["first_s"] = first.stage3Seconds;
    state.counters["warm_s"] = warm.stage3Seconds;
    state.counters["warm_ticks"] = warm.stage3Ticks;
    state.counters["warm_speedup"] = without.stage3Seconds / warm.stage3Seconds;
    state.counters["first_ratio"] = first.stage3Seconds / without.stage3Seconds;
    if (!without.ok || !first.ok || !warm.ok) {
      state.SkipWithError("a check did not complete");
    }
  }
}

void BM_SmallDownloads(benchmark::State& state) {
  constexpr int kFiles = 2000;
  Rig rig;
  std::vector<SampleFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(
        {"d" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".bin",
         RandomBytes(4096, i)});
  }
  PublishVersion(rig.site.path(), kVersion, files);

  for (auto _ : state) {
    ResetPeakMemory();
    const Run run = RunUpdate(rig, rig.Settings());
    const double perSecond = kFiles / run.stage3Seconds;
    state.counters["files_per_s"] = perSecond;
    state.counters["check_ms_per_file"] = CheckMs(4096);
    state.counters["ceiling_ratio"] = perSecond / (2 * kTicksPerSecond);
    Report(state, run, PeakMemoryMiB());
  }
}

constexpr int kLargeFiles = 4;
constexpr std::size_t kLargeSize = std::size_t{64} << 20;

std::string LargeContent(int i) { return RandomBytes(kLargeSize, 1000 + i); }

// Publishes the 4 x 64 MiB download and gives what a signature of it
// states.
SignedList PublishLargeDownload(Rig& rig) {
  SignedList signedList;
  signedList.version = kVersion;
  std::vector<FileListEntry> entries;
  for (int i = 0; i < kLargeFiles; ++i) {
    const std::string name = "big" + std::to_string(i) + ".bin";
    const std::string content = LargeContent(i);
    const std::string packed = PackFile(content, 1);
    WriteTestFile(rig.VersionDir() / PackedFileRelativePath(name), packed);
    entries.push_back({name, ListHash(content.data(), content.size()),
                       static_cast<std::int64_t>(packed.size()),
                       static_cast<std::int64_t>(kLargeSize)});
    signedList.files.push_back({name, Sha256(content.data(), content.size())});
  }
  // Small files bring the list to the 100 entries it needs; they match.
  for (int i = 0; i < 96; ++i) {
    const std::string name = "small" + std::to_string(i) + ".txt";
    const std::string content = "small file " + std::to_string(i);
    WriteTestFile(rig.game / name, content);
    entries.push_back({name, ListHash(content.data(), content.size()), 1,
                       static_cast<std::int64_t>(content.size())});
    signedList.files.push_back({name, Sha256(content.data(), content.size())});
  }
  const std::string list = FormatFileList(entries);
  WriteTestFile(rig.VersionDir() / kFileListName, list);
  signedList.listSha256 = Sha256(list.data(), list.size());
  return signedList;
}

void BM_LargeDownloads(benchmark::State& state) {
  constexpr double kChunk = 16384;
  Rig rig;
  PublishLargeDownload(rig);
  const double pauseMs = MeasuredPauseMs();

  for (auto _ : state) {
    ResetPeakMemory();
    const Run run = RunUpdate(rig, rig.Settings());
    if (const char* keep = std::getenv("VT_BENCH_KEEP_LOG"))
      fs::copy_file(rig.game.path() / "updating.log", keep,
                    fs::copy_options::overwrite_existing);
    const double perSecond =
        kLargeFiles * static_cast<double>(kLargeSize) / run.stage3Seconds;
    state.counters["MB_per_s"] = perSecond / 1e6;
    // Two streams, each one chunk per pause.
    state.counters["ceiling_MB_per_s"] = 2 * kChunk / pauseMs / 1e3;
    state.counters["ceiling_ratio"] = perSecond / (2 * kChunk / pauseMs * 1e3);
    state.counters["nominal_ceiling_ratio"] = perSecond / (2 * kChunk * 1e3);
    state.counters["pause_ms"] = pauseMs;
    state.counters["check_ms_per_file"] = CheckMs(kLargeSize);
    // Up to the tick that collects the last body: the transfers alone,
    // without the final unpacking.
    const double transfer =
        kLargeFiles * static_cast<double>(kLargeSize) / run.beforeLastTick;
    state.counters["transfer_MB_per_s"] = transfer / 1e6;
    state.counters["transfer_ceiling_ratio"] =
        transfer / (2 * kChunk / pauseMs * 1e3);
    Report(state, run, PeakMemoryMiB());
  }
}

double Median(std::vector<double> values) { return Percentile(values, 0.5); }

// The same download as LargeDownloads from a signed tree, by an updater
// with the key and by one without, in turns (which goes first alternates,
// so drift in the machine's load falls on both). The cost of the signed
// check as a fraction of the unsigned download's time, two ways:
//   verify_fraction  the difference of the median times of stage 3, all
//                    that the key adds to the download;
//   sha256_fraction  the time of the check each staged file passes, the
//                    SHA-256 of its unpacked bytes against the signed digest,
//                    summed over the 4 files: what the main thread spends,
//                    whether or not a running transfer hides it.
void BM_SignedLargeDownloads(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  Rig rig;
  const SignedList signedList = PublishLargeDownload(rig);
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  WriteTestFile(rig.VersionDir() / kSignatureFileName,
                WriteSignatureFile(signedList, key));
  SignedFileDigests digests;
  for (const SignedFile& f : signedList.files) digests[f.name] = f.sha256;

  for (auto _ : state) {
    std::vector<double> plain;
    std::vector<double> signedRuns;
    bool ok = true;
    // Round -1 warms the caches and is not counted.
    for (int r = -1; r < 2 * rounds; ++r) {
      const bool withKey = r >= 0 && (r % 2 == 0) == (r / 2 % 2 == 0);
      UpdateSettings settings = rig.Settings();
      settings.UpdateKey = withKey ? PublicKeyText(key.publicKey()) : "";
      // Each run fetches everything again: a staged copy would count as
      // already downloaded.
      fs::remove_all(rig.temp.path());
      fs::create_directories(rig.temp.path());
      const Run run = RunUpdate(rig, settings);
      ok = ok && run.ok;
      if (r >= 0) (withKey ? signedRuns : plain).push_back(run.stage3Seconds);
    }

    double checkSeconds = 0;
    for (int i = 0; i < kLargeFiles; ++i) {
      const std::string content = LargeContent(i);
      const auto begin = Clock::now();
      const std::string refusal =
          SignedContentRefusal(digests, "big" + std::to_string(i) + ".bin",
                               content.data(), content.size());
      checkSeconds +=
          std::chrono::duration<double>(Clock::now() - begin).count();
      ok = ok && refusal.empty();
    }

    const double plainSeconds = Median(plain);
    const double signedSeconds = Median(signedRuns);
    state.counters["unsigned_s"] = plainSeconds;
    state.counters["signed_s"] = signedSeconds;
    state.counters["verify_fraction"] =
        (signedSeconds - plainSeconds) / plainSeconds;
    state.counters["sha256_fraction"] = checkSeconds / plainSeconds;
    state.counters["sha256_MB_per_s"] =
        kLargeFiles * static_cast<double>(kLargeSize) / checkSeconds / 1e6;
    state.SetLabel("goal: at most 0.05 of the download's time");
    if (!ok) state.SkipWithError("a run did not complete, or a check refused");
  }
}

enum class Hostile { kEndlessList, kLongerThanListed, kBomb };

void BM_HostileRows(benchmark::State& state) {
  const auto row = static_cast<Hostile>(state.range(0));
  Rig rig;
  std::vector<SampleFile> files = SampleGame(100);
  WriteGame(rig.game.path(), files);
  std::vector<FileListEntry> entries;
  for (const SampleFile& f : files) entries.push_back(ListEntry(f));
  const std::string name = "hostile.bin";
  const fs::path packedPath = rig.VersionDir() / PackedFileRelativePath(name);
  // The largest body the run may legitimately take.
  double largestBody = 0;
  switch (row) {
    case Hostile::kEndlessList: {
      std::string list = FormatFileList(entries);
      while (list.size() < (50u << 20)) list += list;
      WriteTestFile(rig.VersionDir() / kFileListName, list);
      largestBody = static_cast<double>(kMaxListBytes);
      break;
    }
    case Hostile::kLongerThanListed: {
      const std::string content = RandomBytes(1 << 20, 3);
      const std::string packed = PackFile(content, 1);
      entries.push_back({name, ListHash(content.data(), content.size()),
                         static_cast<std::int64_t>(packed.size()),
                         static_cast<std::int64_t>(content.size())});
      WriteTestFile(packedPath, packed);
      fs::resize_file(packedPath, std::uintmax_t{1} << 30);
      largestBody = static_cast<double>(packed.size());
      break;
    }
    case Hostile::kBomb: {
      const std::string packed = std::string("\x0a\0\0\0\0\0\0\0\0\0\0\0", 12) +
                                 ZlibOfRepeats('z', 2000000000);
      WriteTestFile(packedPath, packed);
      entries.push_back(
          {name, "0123456789AB", static_cast<std::int64_t>(packed.size()), 10});
      largestBody = static_cast<double>(packed.size());
      break;
    }
  }
  if (row != Hostile::kEndlessList) {
    WriteTestFile(rig.VersionDir() / kFileListName, FormatFileList(entries));
  }

  for (auto _ : state) {
    ResetPeakMemory();
    const Run run = RunUpdate(rig, rig.Settings());
    const double peak = PeakMemoryMiB();
    state.counters["peak_MiB"] = peak;
    state.counters["largest_body_MiB"] = largestBody / (1 << 20);
    state.counters["bound_MiB"] = 2.1 * largestBody / (1 << 20) + 32;
    if (run.ok) {
      state.SkipWithError("the run did not fail");
    }
    // The line that tells why, to show that it failed for the right reason.
    std::ifstream log(rig.game.path() / "updating.log");
    for (std::string line; std::getline(log, line);) {
      if (line.find("refused: ") != std::string::npos ||
          line.find("ERROR: Unpacked") != std::string::npos ||
          line.find("Update") != std::string::npos) {
        state.SetLabel(line);
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_HostileRows)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_CheckGame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CheckGameCache)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_SmallDownloads)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LargeDownloads)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
// Turns of each kind.
BENCHMARK(BM_SignedLargeDownloads)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace vellumtide

BENCHMARK_MAIN();
