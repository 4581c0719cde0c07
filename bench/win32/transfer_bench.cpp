// What the WinInet transfer engine moves over loopback: large bodies over
// all its connections (and, beside them, through the request service as
// the updater fetches without the line-rate setting), many small files,
// and the bandwidth cap's per-second samples. The server is the Windows tests'
// own (support/win32/test_server.h), which makes its bodies byte by byte, so
// the large-body figure is the lower of the two sides. A plain program, as
// timer_bench: run it under Wine or on Windows and read the lines.
//   tests/wine-run build/windows-test/tests/win32_transfer_bench.exe
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "net/http_requests.h"
#include "net/transfer_engine.h"
#include "programs/updater/program_modules.h"
#include "support/temp_dir.h"
#include "support/win32/test_server.h"

namespace vellumtide {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CountingSink : public TransferSink {
 public:
  explicit CountingSink(std::atomic<std::int64_t>& total) : total_(total) {}
  bool Write(const char*, std::size_t size) override {
    total_ += static_cast<std::int64_t>(size);
    return true;
  }

 private:
  std::atomic<std::int64_t>& total_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs every path to its end; false when one failed.
bool RunAll(TransferEngine& engine, const TestServer& server,
            const std::vector<std::string>& paths,
            std::atomic<std::int64_t>& total) {
  std::vector<std::int32_t> ids;
  for (const std::string& path : paths) {
    TransferRequest request;
    request.url = server.url(path);
    ids.push_back(engine.Start(request, std::make_shared<CountingSink>(total)));
  }
  bool ok = true;
  for (const std::int32_t id : ids) {
    for (;;) {
      const TransferResult result = engine.Poll(id);
      if (IsFinal(result.status)) {
        if (result.status != TRequestStatus::kDone) {
          std::printf("failed: %s\n", result.failure.c_str());
          ok = false;
        }
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  return ok;
}

void LargeBodies(const TestServer& server) {
  constexpr std::int64_t kSize = 64 << 20;
  auto engine = MakeTransferEngine("bench", THTTPTimeouts{});
  std::atomic<std::int64_t> total{0};
  const std::vector<std::string> paths(4,
                                       "/large?size=" + std::to_string(kSize));
  const Clock::time_point start = Clock::now();
  const bool ok = RunAll(*engine, server, paths, total);
  const double seconds = Seconds(Clock::now() - start);
  std::printf("4 x 64 MiB:     %7.1f MB/s%s\n",
              static_cast<double>(total) / seconds / 1e6,
              ok && total == 4 * kSize ? "" : " (incomplete)");
}

// The same bodies through the request service, two at a time as the
// updater fetches them without the line-rate setting: the figure to beat.
void LargeBodiesTwoAtATime(const TestServer& server) {
  constexpr std::size_t kSize = 64 << 20;
  TempDir logs;
  UseLogFile((logs.path() / "bench.log").string());
  ProgramModules modules;
  RequestService& service = modules.requests();
  std::int64_t total = 0;
  const Clock::time_point start = Clock::now();
  for (int pair = 0; pair < 2; ++pair) {
    const std::int32_t ids[] = {
        service.StartGet(server.url("/large?size=" + std::to_string(kSize))),
        service.StartGet(server.url("/large?size=" + std::to_string(kSize)))};
    for (const std::int32_t id : ids) {
      std::string body;
      while (!IsFinal(service.GetRequestResult(id, body))) {
        std::this_thread::sleep_for(1ms);
      }
      total += static_cast<std::int64_t>(body.size());
    }
  }
  const double seconds = Seconds(Clock::now() - start);
  std::printf(
      "the same, request service 2 at a time: %7.1f MB/s%s\n",
      static_cast<double>(total) / seconds / 1e6,
      total == 4 * static_cast<std::int64_t>(kSize) ? "" : " (incomplete)");
}

void SmallFiles(const TestServer& server) {
  constexpr int kFiles = 2000;
  auto engine = MakeTransferEngine("bench", THTTPTimeouts{});
  std::atomic<std::int64_t> total{0};
  const std::vector<std::string> paths(kFiles, "/large?size=4096");
  const Clock::time_point start = Clock::now();
  const bool ok = RunAll(*engine, server, paths, total);
  const double seconds = Seconds(Clock::now() - start);
  std::printf("2000 x 4 KiB:   %7.0f files/s, %d connections%s\n",
              kFiles / seconds, server.ConnectionCount(),
              ok ? "" : " (incomplete)");
}

void CapSamples(const TestServer& server) {
  constexpr std::int64_t kCap = 10'000'000;
  auto engine = MakeTransferEngine("bench", THTTPTimeouts{});
  engine->SetRateCap(kCap);
  std::atomic<std::int64_t> total{0};
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) {
    TransferRequest request;
    request.url = server.url("/large?size=" + std::to_string(64 << 20));
    ids.push_back(
        engine->Start(request, std::make_shared<CountingSink>(total)));
  }
  std::this_thread::sleep_for(1s);  // past the start
  std::vector<double> samples;
  std::int64_t last = total;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(1s);
    const std::int64_t now = total;
    samples.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
  }
  double worst = 0;
  for (std::size_t i = 0; i + 5 <= samples.size(); ++i) {
    double sum = 0;
    for (std::size_t j = i; j < i + 5; ++j) sum += samples[j];
    worst = std::max(worst, std::abs(sum / 5 - kCap / 1e6) / (kCap / 1e6));
  }
  std::printf("cap 10 MB/s:    samples");
  for (const double sample : samples) std::printf(" %.2f", sample);
  std::printf(" MB; worst 5 s window off by %.1f%%\n", worst * 100);
  for (const std::int32_t id : ids) engine->Cancel(id);
}

}  // namespace
}  // namespace vellumtide

int main() {
  using namespace vellumtide;
  {
    TestServer server;
    LargeBodies(server);
  }
  {
    TestServer server;
    LargeBodiesTwoAtATime(server);
  }
  {
    TestServer server;
    SmallFiles(server);
  }
  {
    TestServer server;
    CapSamples(server);
  }
  return 0;
}
