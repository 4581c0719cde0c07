// Patches against xdelta3 and bsdiff on the same pairs, in one run:
// (a) 256 MiB of random bytes (as packed game archives look) with 100
//     scattered 64 KiB rewrites and 10 inserts of 4 KiB;
// (b) 64 MiB of text-like lines with 2000 scattered small edits;
// (c) two builds of a program (--exe OLD NEW; skipped without).
// Every tool runs as a child process, ours too (this program run again with
// --make or --apply), so that each peak resident size (ru_maxrss from
// wait4) is its own. Columns: patch bytes; generation wall seconds and peak
// MiB; apply wall seconds, MB/s of output and peak MiB. For ours, "decode
// MB/s" is ApplyPatch alone, timed inside the child: what the updater pays,
// its reads and writes being the whole-file path's. Goals: (a)'s patch at
// most 1.1 x the changed bytes + 64 KiB and no patch larger than xdelta3's;
// generation at least 5x faster than bsdiff with a peak of at most 4x the
// file; apply at least 150 MB/s.
//
//   patch_bench [--level L ...] [--exe OLD NEW] [--bsdiff-limit SECONDS]
//
// Google Benchmark's --benchmark_* options, which scripts/bench passes to
// every program, are ignored.
//
// Several --level give ours at each level (default: kPatchLevel). bsdiff is
// killed after --bsdiff-limit seconds (default 900), shown as such.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/patch_codec.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string Load(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + file.string());
  std::string bytes(fs::file_size(file), '\0');
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) throw std::runtime_error("short read");
  return bytes;
}

void Save(const fs::path& file, const std::string& bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
  const std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
  if (std::fclose(f) != 0 || put != bytes.size())
    throw std::runtime_error("cannot write " + file.string());
}

std::string RandomBytes(std::size_t n, std::mt19937_64& gen) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = gen();
    std::memcpy(s.data() + i, &r, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Lines of words from a skewed vocabulary, about as compressible as logs
// and scripts.
std::string TextBytes(std::size_t n, std::mt19937_64& gen) {
  std::vector<std::string> words(4096);
  for (std::string& w : words) {
    for (std::size_t i = 0, len = 2 + gen() % 10; i < len; ++i)
      w += static_cast<char>('a' + gen() % 26);
  }
  std::string text;
  text.reserve(n + 32);
  while (text.size() < n) {
    const std::uint64_t r = gen();
    text += words[(r % 4096) * ((r >> 12) % 4096) / 4096];
    text += (r >> 24) % 10 == 0 ? '\n' : ' ';
  }
  text.resize(n);
  return text;
}

struct Pair {
  std::string name;
  fs::path oldFile, newFile;
  std::int64_t changed = -1;  // bytes changed, when known
};

Pair RandomPair(const fs::path& dir, bool write) {
  Pair p{"(a) 256 MiB random, 100 x 64 KiB + 10 x 4 KiB inserted",
         dir / "a.old", dir / "a.new", (100 * 64 + 10 * 4) * 1024};
  if (!write) return p;
  std::mt19937_64 gen(1);
  const std::string before = RandomBytes(256 * kMiB, gen);
  std::string after = before;
  // Offsets in the earlier file, in order, far enough apart not to overlap.
  for (int i = 0; i < 100; ++i) {
    const std::size_t at = (static_cast<std::size_t>(i) * 2 + 1) * kMiB +
                           static_cast<std::size_t>(gen() % (512 * 1024));
    after.replace(at, 64 * 1024, RandomBytes(64 * 1024, gen));
  }
  for (int i = 0; i < 10; ++i) {
    const std::size_t at =
        after.size() - (static_cast<std::size_t>(i) + 1) * (10 * kMiB + 12345);
    after.insert(at, RandomBytes(4096, gen));
  }
  Save(p.oldFile, before);
  Save(p.newFile, after);
  return p;
}

Pair TextPair(const fs::path& dir, bool write) {
  Pair p{"(b) 64 MiB text-like, 2000 small edits", dir / "b.old",
         dir / "b.new"};
  if (!write) return p;
  std::mt19937_64 gen(2);
  const std::string before = TextBytes(64 * kMiB, gen);
  std::string after = before;
  // Words replaced, inserted and removed at scattered places.
  for (int i = 0; i < 2000; ++i) {
    const std::size_t at = gen() % (after.size() - 64);
    switch (gen() % 3) {
      case 0:
        after.replace(at, 1 + gen() % 24, TextBytes(1 + gen() % 24, gen));
        break;
      case 1:
        after.insert(at, TextBytes(1 + gen() % 80, gen));
        break;
      default:
        after.erase(at, 1 + gen() % 40);
    }
  }
  Save(p.oldFile, before);
  Save(p.newFile, after);
  return p;
}

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
  bool killed = false;  // past its limit
  std::string out;      // the child's standard output
};

// Runs args[0] with args, its standard output into a file; waits at most
// limit seconds.
Run Measure(const std::vector<std::string>& args, const fs::path& outFile,
            double limit = 1e9) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run run;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int err =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return run;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      run.killed = true;
      break;
    }
    usleep(2000);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = !run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.out = Load(outFile);
  return run;
}

struct Row {
  std::string tool;
  std::int64_t patchBytes = -1;
  Run make, apply;
  double decodeMBs = 0;  // ours only
  bool same = false;     // the applied result equals the new file
};

void Print(const Pair& p, const std::vector<Row>& rows) {
  const double size = static_cast<double>(fs::file_size(p.newFile));
  std::printf("\n%s: %.1f MiB -> %.1f MiB\n", p.name.c_str(),
              static_cast<double>(fs::file_size(p.oldFile)) / kMiB,
              size / kMiB);
  if (p.changed >= 0) {
    std::printf("  changed %lld bytes; goal: patch <= %lld bytes\n",
                static_cast<long long>(p.changed),
                static_cast<long long>(p.changed * 11 / 10 + 64 * 1024));
  }
  std::printf("  %-14s %12s %9s %9s %8s %9s %9s %9s %s\n", "tool", "patch B",
              "make s", "make MiB", "apply s", "apply MB/s", "apply MiB",
              "decode", "result");
  for (const Row& r : rows) {
    if (r.make.killed) {
      std::printf("  %-14s %12s %9.1f %9.0f  killed at the limit\n",
                  r.tool.c_str(), "-", r.make.seconds, r.make.peakMiB);
      continue;
    }
    if (!r.make.ok) {
      std::printf("  %-14s failed\n", r.tool.c_str());
      continue;
    }
    std::printf(
        "  %-14s %12lld %9.2f %9.0f %8.2f %9.0f %9.0f %9s %s\n", r.tool.c_str(),
        static_cast<long long>(r.patchBytes), r.make.seconds, r.make.peakMiB,
        r.apply.seconds, size / 1e6 / r.apply.seconds, r.apply.peakMiB,
        r.decodeMBs > 0 ? std::to_string(static_cast<int>(r.decodeMBs)).c_str()
                        : "",
        r.same ? "same" : "DIFFERS");
  }
  std::fflush(stdout);
}

// In pieces: this process stays small, since a spawned child starts with
// its parent's peak as its own.
bool SameFile(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::string pa(kMiB, '\0'), pb(kMiB, '\0');
  while (same) {
    const std::size_t na = std::fread(pa.data(), 1, kMiB, fa);
    const std::size_t nb = std::fread(pb.data(), 1, kMiB, fb);
    same = na == nb && std::memcmp(pa.data(), pb.data(), na) == 0;
    if (na < kMiB) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

int Bench(int argc, char** argv) {
  std::vector<int> levels;
  std::optional<std::pair<fs::path, fs::path>> exe;
  double bsdiffLimit = 900;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--level" && i + 1 < argc) {
      levels.push_back(std::atoi(argv[++i]));
    } else if (a == "--exe" && i + 2 < argc) {
      exe.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (a == "--bsdiff-limit" && i + 1 < argc) {
      bsdiffLimit = std::atof(argv[++i]);
    } else if (a.starts_with("--benchmark_")) {
      // scripts/bench passes Google Benchmark's options to every program.
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (levels.empty()) levels.push_back(kPatchLevel);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TempDir temp;
  const fs::path dir = temp.path();
  // Written by a child, for the same reason.
  const fs::path log = dir / "child.out";
  if (!Measure({self, "--pairs", dir}, log).ok) {
    throw std::runtime_error("cannot write the pairs");
  }
  std::vector<Pair> pairs = {RandomPair(dir, false), TextPair(dir, false)};
  if (exe) {
    pairs.push_back({"(c) two builds of " + exe->first.filename().string(),
                     exe->first, exe->second});
  }
  const fs::path patch = dir / "patch";
  const fs::path result = dir / "result";
  for (const Pair& p : pairs) {
    std::vector<Row> rows;
    const std::string window = std::to_string(
        std::max<std::uintmax_t>(fs::file_size(p.oldFile), 1 << 20));
    auto finish = [&](Row& r) {
      if (r.make.ok)
        r.patchBytes = static_cast<std::int64_t>(fs::file_size(patch));
      if (r.apply.ok) r.same = SameFile(result, p.newFile);
      rows.push_back(std::move(r));
      fs::remove(patch);
      fs::remove(result);
    };
    for (int level : levels) {
      Row r;
      r.tool = "ours L" + std::to_string(level);
      r.make = Measure(
          {self, "--make", p.oldFile, p.newFile, patch, std::to_string(level)},
          log);
      if (r.make.ok) {
        r.apply = Measure({self, "--apply", p.oldFile, patch, result,
                           std::to_string(fs::file_size(p.newFile))},
                          log);
        r.decodeMBs = std::atof(r.apply.out.c_str());
      }
      finish(r);
    }
    {
      // Its source window the whole earlier file, or it would miss matches
      // past 64 MiB.
      Row r;
      r.tool = "xdelta3";
      r.make = Measure({"xdelta3", "-e", "-f", "-B", window, "-s", p.oldFile,
                        p.newFile, patch},
                       log);
      if (r.make.ok) {
        r.apply = Measure({"xdelta3", "-d", "-f", "-B", window, "-s", p.oldFile,
                           patch, result},
                          log);
      }
      finish(r);
    }
    {
      Row r;
      r.tool = "bsdiff";
      r.make =
          Measure({"bsdiff", p.oldFile, p.newFile, patch}, log, bsdiffLimit);
      if (r.make.ok) {
        r.apply = Measure({"bspatch", p.oldFile, result, patch}, log);
      }
      finish(r);
    }
    Print(p, rows);
  }
  return 0;
}

// The child's side: make a patch, or apply one and print its decode MB/s.
int Child(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "--pairs" && argc == 3) {
    RandomPair(argv[2], true);
    TextPair(argv[2], true);
    return 0;
  }
  if (mode == "--make" && argc == 6) {
    const std::string before = Load(argv[2]);
    const std::string after = Load(argv[3]);
    Save(argv[4], MakePatch(before, after, std::atoi(argv[5])));
    return 0;
  }
  if (mode == "--apply" && argc == 6) {
    const std::string before = Load(argv[2]);
    const std::string patch = Load(argv[3]);
    std::string out(std::stoull(argv[5]), '\0');
    const auto start = Clock::now();
    const std::string why = ApplyPatch(before, patch, out.data(), out.size());
    const double s =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    Save(argv[4], out);
    std::printf("%.0f\n", static_cast<double>(out.size()) / 1e6 / s);
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace vellumtide

int main(int argc, char** argv) {
  try {
    if (argc > 1 && (std::strcmp(argv[1], "--make") == 0 ||
                     std::strcmp(argv[1], "--apply") == 0 ||
                     std::strcmp(argv[1], "--pairs") == 0)) {
      return vellumtide::Child(argc, argv);
    }
    return vellumtide::Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patch_bench: %s\n", e.what());
    return 1;
  }
}
