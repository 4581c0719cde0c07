// MD5Hex against OpenSSL's MD5 (EVP), Sha256 (libsodium) against OpenSSL's
// SHA-256 (EVP), and DecompressBuffer against zlib's
// own uncompress, on the same buffers in one run.
//
// Each iteration runs ours and the reference back to back, alternating which
// goes first, and times each by the thread's CPU time (which includes the
// kernel's time for our page faults but not time spent waiting for a core).
// The ratio column is the median of the per-pair ratios, so both sides of a
// pair see the same machine load.
//
// Fresh memory costs about 10 us per 4 KiB page on first touch, and
// DecompressBuffer always allocates its output; so the uncompress reference
// allocates a fresh output buffer in every iteration as well. warm_ratio
// shows uncompress into one reused, already touched buffer for comparison.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"
#include "trust/sha256.h"

namespace vellumtide {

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

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class F>
double Timed(F&& f) {
  const double start = ThreadSeconds();
  f();
  return ThreadSeconds() - start;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Per-pair times of ours and of the reference.
struct Pairs {
  std::vector<double> ours, ref;

  template <class Ours, class Ref>
  void Run(Ours&& ours_run, Ref&& ref_run) {
    if (ours.size() % 2 == 0) {
      ours.push_back(Timed(ours_run));
      ref.push_back(Timed(ref_run));
    } else {
      ref.push_back(Timed(ref_run));
      ours.push_back(Timed(ours_run));
    }
  }
  // Median of ours/ref.
  double TimeRatio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / ref[i]);
    return Median(r);
  }
  void Report(benchmark::State& state, std::size_t bytes, const char* oursName,
              const char* refName) const {
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters[oursName] = mb / Median(ours);
    state.counters[refName] = mb / Median(ref);
  }
};

// range(0): input size. speed_ratio: MD5Hex's throughput over OpenSSL's.
void BM_MD5Hex_vs_OpenSSL(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Pairs pairs;
  for (auto _ : state) {
    pairs.Run(
        [&] {
          benchmark::DoNotOptimize(
              MD5Hex(bytes.data(), static_cast<std::int32_t>(n)));
        },
        [&] {
          EVP_Digest(bytes.data(), n, digest, &len, EVP_md5(), nullptr);
          benchmark::DoNotOptimize(digest);
        });
  }
  if (MD5Hex(bytes.data(), static_cast<std::int32_t>(n)).size() != 32 ||
      len != 16) {
    state.SkipWithError("digest failed");
  }
  pairs.Report(state, n, "MD5Hex_MB/s", "OpenSSL_MB/s");
  state.counters["speed_ratio"] = 1 / pairs.TimeRatio();
}

// range(0): input size. speed_ratio: Sha256's throughput over OpenSSL's.
void BM_Sha256_vs_OpenSSL(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Pairs pairs;
  for (auto _ : state) {
    pairs.Run(
        [&] { benchmark::DoNotOptimize(vellumtide::Sha256(bytes.data(), n)); },
        [&] {
          EVP_Digest(bytes.data(), n, digest, &len, EVP_sha256(), nullptr);
          benchmark::DoNotOptimize(digest);
        });
  }
  const vellumtide::Sha256Digest ours = vellumtide::Sha256(bytes.data(), n);
  if (len != 32 || !std::equal(ours.begin(), ours.end(), digest)) {
    state.SkipWithError("the digests differ");
  }
  pairs.Report(state, n, "Sha256_MB/s", "OpenSSL_MB/s");
  state.counters["speed_ratio"] = 1 / pairs.TimeRatio();
}

bool Uncompress(const Packed& p, void* out) {
  uLongf outLen = p.data.size();
  return uncompress(static_cast<Bytef*>(out), &outLen,
                    reinterpret_cast<const Bytef*>(p.packed.data()),
                    p.packed.size()) == Z_OK &&
         outLen == p.data.size();
}

// range(0): 0 the mixed stream, 1 the sparse one; range(1): 1 with the
// correct estimate, 0 without. time_ratio: DecompressBuffer's time over
// uncompress's into a fresh buffer; warm_ratio: uncompress into a touched
// buffer over uncompress into a fresh one.
void BM_DecompressBuffer_vs_uncompress(benchmark::State& state) {
  const Packed& p = Stream(state.range(0));
  const auto estimate =
      state.range(1) ? static_cast<std::int32_t>(p.data.size()) : 0;
  ZBuffer warm(static_cast<std::uint8_t*>(std::malloc(p.data.size())));
  std::memset(warm.get(), 0, p.data.size());
  bool ok = true;
  Pairs pairs;
  std::vector<double> warmRatios;
  for (auto _ : state) {
    pairs.Run(
        [&] {
          ZBuffer out;
          std::int32_t outBytes = 0;
          DecompressBuffer(p.packed.data(),
                           static_cast<std::int32_t>(p.packed.size()), out,
                           outBytes, estimate);
          ok = ok && static_cast<std::size_t>(outBytes) == p.data.size();
          benchmark::DoNotOptimize(out.get());
        },
        [&] {
          ZBuffer out(static_cast<std::uint8_t*>(std::malloc(p.data.size())));
          ok = ok && Uncompress(p, out.get());
          benchmark::DoNotOptimize(out.get());
        });
    warmRatios.push_back(Timed([&] { ok = ok && Uncompress(p, warm.get()); }) /
                         pairs.ref.back());
  }
  if (!ok) state.SkipWithError("inflating failed");
  pairs.Report(state, p.data.size(), "ours_MB/s", "uncompress_MB/s");
  state.counters["time_ratio"] = pairs.TimeRatio();
  state.counters["warm_ratio"] = Median(warmRatios);
}

BENCHMARK(BM_MD5Hex_vs_OpenSSL)->Arg(16 * kKiB)->Iterations(3000);
BENCHMARK(BM_MD5Hex_vs_OpenSSL)->Arg(kMiB)->Iterations(200);
BENCHMARK(BM_MD5Hex_vs_OpenSSL)->Arg(64 * kMiB)->Iterations(15);
BENCHMARK(BM_Sha256_vs_OpenSSL)->Arg(kMiB)->Iterations(200);
BENCHMARK(BM_Sha256_vs_OpenSSL)->Arg(64 * kMiB)->Iterations(15);
BENCHMARK(BM_DecompressBuffer_vs_uncompress)
    ->ArgNames({"sparse", "estimate"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace vellumtide

BENCHMARK_MAIN();
