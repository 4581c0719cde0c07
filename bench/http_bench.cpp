// The request service fetching 64 MiB bodies over loopback, polled every
// millisecond through StartGet/GetRequestResult:
//  ReadLoopCeiling  the worker's read loop with the network taken out: a
//                   16384-byte copy into a fresh buffer grown by 16384 bytes,
//                   then the 1 ms pause, as measured on this machine.
//  OneStream        one 64 MiB GET.
//  TwoStreams       two 64 MiB GETs at once.
// The transfers report MB/s per stream, its share of the ceiling (target
// >= 0.9), and the peak resident memory of the run against the bytes
// fetched (target <= 2.1 x body + 32 MiB).
//   scripts/bench --benchmark_filter=Http
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/platform_lib.h"
#include "net/http_requests.h"
#include "programs/updater/program_modules.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vellumtide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 64u << 20;
constexpr std::size_t kChunk = 16384;

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double MemoryMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0)
      return std::stod(line.substr(name.size())) / 1024;
  }
  return 0;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Ceiling {
  double bytesPerSecond;
  double pauseMicros;  // the mean real length of a 1 ms pause
};

// The read loop alone over a whole body. Measured again right before each
// transfer, since the pause varies with the machine's load.
Ceiling MeasureCeiling() {
  const std::string source(kChunk, 'x');
  // A fresh buffer of the body's size, as the worker allocates when the
  // answer announces its length.
  std::string buffer;
  buffer.reserve(kBody + kChunk);
  std::size_t total = 0;
  Clock::duration paused{};
  const auto start = Clock::now();
  while (total < kBody) {
    buffer.resize(total + kChunk);
    std::memcpy(buffer.data() + total, source.data(), kChunk);
    total += kChunk;
    benchmark::DoNotOptimize(buffer.data());
    const auto pauseStart = Clock::now();
    SleepMs(1);
    paused += Clock::now() - pauseStart;
  }
  const double seconds = Seconds(Clock::now() - start);
  return {static_cast<double>(total) / seconds,
          Seconds(paused) * 1e6 / static_cast<double>(total / kChunk)};
}

void BM_HttpReadLoopCeiling(benchmark::State& state) {
  for (auto _ : state) {
    const Ceiling ceiling = MeasureCeiling();
    state.counters["ceiling_MBps"] = ceiling.bytesPerSecond / 1e6;
    state.counters["us_per_chunk"] = kChunk / ceiling.bytesPerSecond * 1e6;
    state.counters["pause_us"] = ceiling.pauseMicros;
  }
}
BENCHMARK(BM_HttpReadLoopCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HttpStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  TempDir dir;
  TestServer server;
  ProgramModules modules;
  UseLogFile((dir / "bench.log").string());
  const std::string url = server.url("/large?size=" + std::to_string(kBody));

  double seconds = 0;
  double peak = 0;
  double before = 0;
  Ceiling ceiling{};
  for (auto _ : state) {
    state.PauseTiming();
    ceiling = MeasureCeiling();
    state.ResumeTiming();
    before = MemoryMiB("VmRSS");
    ResetPeakMemory();
    const auto start = Clock::now();
    std::vector<std::int32_t> ids;
    for (int i = 0; i < streams; ++i)
      ids.push_back(modules.requests().StartGet(url));
    std::size_t received = 0;
    for (std::int32_t id : ids) {
      std::string body;
      TRequestStatus status = TRequestStatus::kFree;
      while (!IsFinal(status = modules.requests().GetRequestResult(id, body))) {
        SleepMs(1);
      }
      if (status != TRequestStatus::kDone || body.size() != kBody) {
        state.SkipWithError("transfer failed");
        return;
      }
      received += body.size();
    }
    seconds = Seconds(Clock::now() - start);
    peak = MemoryMiB("VmHWM");
    benchmark::DoNotOptimize(received);
  }
  const double perStream = static_cast<double>(kBody) / seconds;
  const double bodyMiB = static_cast<double>(kBody * streams) / (1 << 20);
  state.counters["MBps_per_stream"] = perStream / 1e6;
  state.counters["ceiling_MBps"] = ceiling.bytesPerSecond / 1e6;
  state.counters["of_ceiling"] = perStream / ceiling.bytesPerSecond;
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_limit_MiB"] = 2.1 * bodyMiB + 32;
}
BENCHMARK(BM_HttpStreams)
    ->Name("BM_HttpOneStream")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HttpStreams)
    ->Name("BM_HttpTwoStreams")
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace vellumtide

BENCHMARK_MAIN();
