// MD5Hex against OpenSSL's MD5, and DecompressBuffer against zlib's own
// uncompress, on the same buffers in one run; prints the ratios at the end.
//
// Fresh memory costs about 10 us per 4 KiB page on first touch, and
// DecompressBuffer always allocates its output; so the uncompress reference
// allocates a fresh output buffer in every iteration as well ("fresh"). The
// "warm" reference reuses one buffer and shows what the page faults cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

const std::string& RandomBytes() {
  static const std::string bytes = [] {
    std::mt19937_64 gen(1);
    std::string s(64 * kMiB, '\0');
    for (std::size_t i = 0; i < s.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return bytes;
}

// Words of a skewed vocabulary in lines, roughly as compressible as prose or
// configuration text (about 3:1 at level 6).
std::string TextLike(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> words(1024);
  for (auto& w : words) {
    const std::size_t len = 2 + gen() % 9;
    for (std::size_t i = 0; i < len; ++i)
      w += static_cast<char>('a' + gen() % 26);
  }
  std::string text;
  text.reserve(n + 16);
  while (text.size() < n) {
    const std::size_t r = gen() % words.size();
    text += words[r * r / words.size()];
    text += gen() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(n);
  return text;
}

struct Packed {
  std::string data;
  std::string packed;
};

Packed Pack(std::string data) {
  uLongf bound = compressBound(data.size());
  std::string packed(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
                reinterpret_cast<const Bytef*>(data.data()), data.size(),
                6) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  packed.resize(bound);
  return {std::move(data), std::move(packed)};
}

// 64 MiB alternating 1 MiB pieces of text-like and random bytes, the way a
// game's files mix scripts and configuration with already packed assets.
const Packed& MixedStream() {
  static const Packed p = [] {
    const std::string text = TextLike(32 * kMiB, 2);
    const std::string& random = RandomBytes();
    std::string data;
    data.reserve(64 * kMiB);
    for (std::size_t i = 0; i < 32; ++i) {
      data.append(text, i * kMiB, kMiB);
      data.append(random, i * kMiB, kMiB);
    }
    return Pack(std::move(data));
  }();
  return p;
}

// 64 MiB of zeros with one random byte per 4 KiB, as in padded assets.
const Packed& SparseStream() {
  static const Packed p = [] {
    std::string data(64 * kMiB, '\0');
    const std::string& random = RandomBytes();
    for (std::size_t i = 0; i < data.size(); i += 4 * kKiB) data[i] = random[i];
    return Pack(std::move(data));
  }();
  return p;
}

const Packed& Stream(std::int64_t which) {
  return which == 0 ? MixedStream() : SparseStream();
}

void BM_MD5Hex(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  const auto n = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(MD5Hex(bytes.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_OpenSslMD5(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_Digest(bytes.data(), n, digest, &len, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// range(0): 0 mixed, 1 sparse; range(1): 1 with the correct estimate, 0
// without.
void BM_DecompressBuffer(benchmark::State& state) {
  const Packed& p = Stream(state.range(0));
  const auto estimate =
      state.range(1) ? static_cast<std::int32_t>(p.data.size()) : 0;
  for (auto _ : state) {
    ZBuffer out;
    std::int32_t outBytes = 0;
    DecompressBuffer(p.packed.data(),
                     static_cast<std::int32_t>(p.packed.size()), out, outBytes,
                     estimate);
    if (static_cast<std::size_t>(outBytes) != p.data.size()) {
      state.SkipWithError("wrong output size");
      break;
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(p.data.size()));
}

bool Uncompress(const Packed& p, void* out) {
  uLongf outLen = p.data.size();
  return uncompress(static_cast<Bytef*>(out), &outLen,
                    reinterpret_cast<const Bytef*>(p.packed.data()),
                    p.packed.size()) == Z_OK &&
         outLen == p.data.size();
}

// range(0) as above; range(1): 1 a fresh buffer per iteration, 0 one
// preallocated, already touched buffer.
void BM_Uncompress(benchmark::State& state) {
  const Packed& p = Stream(state.range(0));
  const bool fresh = state.range(1) != 0;
  ZBuffer warm(static_cast<std::uint8_t*>(std::malloc(p.data.size())));
  std::memset(warm.get(), 0, p.data.size());
  for (auto _ : state) {
    ZBuffer out(fresh ? static_cast<std::uint8_t*>(std::malloc(p.data.size()))
                      : nullptr);
    if (!Uncompress(p, fresh ? out.get() : warm.get())) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(p.data.size()));
}

BENCHMARK(BM_MD5Hex)->Arg(16 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_OpenSslMD5)->Arg(16 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_DecompressBuffer)
    ->ArgNames({"stream", "estimate"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)
    ->ArgNames({"stream", "fresh"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's CPU time per iteration (the median when repetitions
// are asked for) besides the normal console output. CPU time of the running
// thread includes the kernel's time for its page faults but not the time it
// waits for a core, which on a shared machine swamps wall-clock figures.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = Seconds(run);
      } else if (!times_.count(name)) {
        times_[name] = Seconds(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of `ours` divided by time of `reference`; negative if either is
  // missing.
  double Ratio(const std::string& ours, const std::string& reference) const {
    const double a = Time(ours), b = Time(reference);
    return a > 0 && b > 0 ? a / b : -1;
  }

 private:
  static double Seconds(const Run& run) {
    return run.GetAdjustedCPUTime() *
           benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  double Time(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    return it != times_.end() ? it->second : -1;
  }

  std::map<std::string, double> times_, medians_;
};

void PrintRatios(const RatioReporter& r) {
  std::printf("\nRatios of CPU time (medians with --benchmark_repetitions):\n");
  auto line = [&](const char* what, const std::string& ours,
                  const std::string& ref, bool speed, const char* target) {
    const double ratio = r.Ratio(ours, ref);
    if (ratio < 0) return;  // filtered out
    std::printf("  %-58s %6.3f  (%s)\n", what, speed ? 1 / ratio : ratio,
                target);
  };
  for (const char* size : {"16384", "1048576", "67108864"}) {
    line(("MD5Hex / OpenSSL MD5 throughput, " + std::string(size) + " B")
             .c_str(),
         std::string("BM_MD5Hex/") + size, std::string("BM_OpenSslMD5/") + size,
         true, "target >= 0.9 from 1 MiB");
  }
  for (const char* stream : {"0", "1"}) {
    const std::string kind = stream[0] == '0' ? "mixed" : "sparse";
    const std::string ref =
        std::string("BM_Uncompress/stream:") + stream + "/fresh:1";
    line(("DecompressBuffer(estimate) / uncompress(fresh) time, " + kind)
             .c_str(),
         std::string("BM_DecompressBuffer/stream:") + stream + "/estimate:1",
         ref, false, "target <= 1.03");
    line(("DecompressBuffer(no estimate) / uncompress(fresh) time, " + kind)
             .c_str(),
         std::string("BM_DecompressBuffer/stream:") + stream + "/estimate:0",
         ref, false, "no target");
    line(("uncompress(warm) / uncompress(fresh) time, " + kind).c_str(),
         std::string("BM_Uncompress/stream:") + stream + "/fresh:0", ref, false,
         "page-fault share");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
