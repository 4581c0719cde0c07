// Install throughput: 1 GiB in 2000 files moved from a staging tree into a
// game folder, against `cp -r` of the same tree on the same disk; and what
// checking each copy against its listing costs (BM_CheckedCopy).
//
// Each run starts from a clean page cache state (sync before the timed part)
// and a staging tree made of hard links to one master tree, so the staged
// data is equally warm for every case. The installer does not fsync:
// cp_sync_ms (cp -r, then a sync of that file system) shows what making every
// byte durable would cost, and a file that a crash leaves short fails the
// next update's size and digest check and is fetched again.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "install/install_files.h"
#include "install/install_mode.h"
#include "install/staged_manifest.h"
#include "support/temp_dir.h"
#include "trust/sha256.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr std::int64_t kTotalBytes = std::int64_t{1} << 30;

// The master tree: sizes spread around the mean, the same total.
class MasterTree {
 public:
  MasterTree() : root_(dir_ / "master") {
    const std::int64_t files = kFolders * kFilesPerFolder;
    const std::int64_t mean = kTotalBytes / files;
    std::string data(static_cast<std::size_t>(3 * mean), '\0');
    unsigned x = 12345;
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    std::int64_t written = 0;
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(root_ / Folder(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        // Pairs of sizes mean-d and mean+d keep the total exact.
        const std::int64_t d =
            (i % 2 == 0 ? 1 : -1) * (mean * (i / 2 % 10)) / 10;
        std::int64_t size = mean + d;
        if (f == kFolders - 1 && i == kFilesPerFolder - 1) {
          size = kTotalBytes - written;
        }
        std::ofstream out(root_ / Folder(f) / File(i), std::ios::binary);
        out.write(data.data() + (i * 4099) % mean, size);
        written += size;
      }
    }
    sync();
  }
  const fs::path& root() const { return root_; }
  // Each file's place below the root, folder by folder.
  static std::vector<std::pair<std::string, std::string>> Places() {
    std::vector<std::pair<std::string, std::string>> places;
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kFilesPerFolder; ++i) {
        places.emplace_back(Folder(f), File(i));
      }
    }
    return places;
  }
  fs::path Scratch(const std::string& name) const { return dir_ / name; }

  // A staging tree of hard links to the master: made in moments, consumed
  // by the installer without touching the master.
  void LinkCopy(const fs::path& to) const {
    fs::create_directories(to);
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(to / Folder(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        fs::create_hard_link(root_ / Folder(f) / File(i),
                             to / Folder(f) / File(i));
      }
    }
  }

 private:
  static std::string Folder(int f) { return "folder" + std::to_string(f); }
  static std::string File(int i) { return "file" + std::to_string(i) + ".pak"; }

  TempDir dir_;
  fs::path root_;
};

const MasterTree& Master() {
  static const MasterTree tree;
  return tree;
}

void Cleanup(const fs::path& path) {
  fs::remove_all(path);
  sync();
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
      .count();
}

// User plus system time of this process or of its waited-for children.
double CpuSeconds(int who) {
  rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing TimedShell(const std::string& command) {
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return {-1, -1};
  return {Seconds(start), CpuSeconds(RUSAGE_CHILDREN) - cpu};
}

// The machine is shared and its load drifts, so each iteration times the
// references and the install back to back; the ratio counters compare them.
// Iteration time is the install's. range(0): 0 = into an empty game folder,
// 1 = over an older copy of every file (cp then overwrites each in place,
// the installer renames over it).
void BM_InstallVsCpR(benchmark::State& state) {
  const MasterTree& master = Master();
  const fs::path staging = master.Scratch("staging");
  const fs::path game = master.Scratch("game");
  const fs::path copy = master.Scratch("copy");
  const std::string source = "'" + master.root().string() + "/.'";
  const std::string cp = "cp -r " + source + " '" + copy.string() + "'";
  const std::string cpSync = cp + " && sync -f '" + copy.string() + "'";
  // The folder as it stands before the timed step.
  auto prepare = [&](const fs::path& folder) {
    fs::create_directories(folder);
    if (state.range(0) == 1) {
      const std::string old = "cp -r " + source + " '" + folder.string() + "'";
      if (std::system(old.c_str()) != 0) state.SkipWithError("cp failed");
    }
    sync();
  };
  Timing cpTotal, installTotal;
  double cpSyncTotal = 0;
  for (auto _ : state) {
    prepare(copy);
    const Timing cpTime = TimedShell(cp);
    Cleanup(copy);
    prepare(copy);
    const Timing cpSyncTime = TimedShell(cpSync);
    Cleanup(copy);
    if (cpTime.wall < 0 || cpSyncTime.wall < 0) {
      state.SkipWithError("cp failed");
      break;
    }

    master.LinkCopy(staging);
    prepare(game);
    const double cpu = CpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    const bool moved = MoveFolderTree(staging.string(), game.string());
    const Timing installTime{Seconds(start), CpuSeconds(RUSAGE_SELF) - cpu};
    Cleanup(staging);
    Cleanup(game);
    if (!moved) {
      state.SkipWithError("install failed");
      break;
    }
    state.SetIterationTime(installTime.wall);
    cpTotal.wall += cpTime.wall;
    cpTotal.cpu += cpTime.cpu;
    cpSyncTotal += cpSyncTime.wall;
    installTotal.wall += installTime.wall;
    installTotal.cpu += installTime.cpu;
  }
  if (state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
  state.counters["cp_ms"] = 1000 * cpTotal.wall / n;
  state.counters["cp_sync_ms"] = 1000 * cpSyncTotal / n;
  state.counters["install_ms"] = 1000 * installTotal.wall / n;
  state.counters["cp_cpu_ms"] = 1000 * cpTotal.cpu / n;
  state.counters["install_cpu_ms"] = 1000 * installTotal.cpu / n;
  // Install throughput relative to cp -r (target >= 0.8), by the clock and
  // by the processor time each spent (steadier while the machine is shared).
  state.counters["vs_cp"] = cpTotal.wall / installTotal.wall;
  state.counters["vs_cp_cpu"] = cpTotal.cpu / installTotal.cpu;
}
BENCHMARK(BM_InstallVsCpR)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Every master file's listing: its size, MD5 digits and SHA-256.
const std::vector<TStagedListing>& Listings() {
  static const std::vector<TStagedListing> listings = [] {
    std::vector<TStagedListing> all;
    for (const auto& [folder, file] : MasterTree::Places()) {
      std::ifstream in(Master().root() / folder / file, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      TStagedListing listing;
      listing.size = static_cast<std::int32_t>(data.size());
      listing.hash =
          MD5Hex(data.data(), listing.size).substr(0, kListHashLength);
      listing.sha256 = Sha256(data.data(), data.size());
      all.push_back(std::move(listing));
    }
    return all;
  }();
  return listings;
}

// The copy of every file as install mode makes it, into an empty game
// folder: range(0) 0 = unchecked (inside the kernel), 1 = against the list's
// size and MD5 digits (no key), 2 = against the signed SHA-256 (a key). Each
// iteration times the unchecked copy too; vs_unchecked is the checked
// copy's throughput relative to it.
void BM_CheckedCopy(benchmark::State& state) {
  const MasterTree& master = Master();
  std::vector<TStagedListing> listings = Listings();
  for (TStagedListing& listing : listings) {
    if (state.range(0) == 1) listing.sha256.reset();
  }
  const fs::path game = master.Scratch("game");
  const auto places = MasterTree::Places();
  std::vector<char> buffer(0x40000);
  // All files copied, with checks made by listing (or none); false on any
  // failure.
  auto copyAll = [&](bool checked) {
    fs::create_directories(game);
    sync();
    for (std::size_t i = 0; i < places.size(); ++i) {
      const auto& [folder, file] = places[i];
      fs::create_directories(game / folder);
      TStagedFolder from((master.root() / folder).string());
      std::unique_ptr<TListedContentCheck> check;
      if (checked) check = std::make_unique<TListedContentCheck>(listings[i]);
      if (!from.CopyFileTo(file, (game / folder).string(), file, buffer.data(),
                           buffer.size(), check.get())) {
        return false;
      }
    }
    return true;
  };
  double plainTotal = 0, checkedTotal = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool plain = copyAll(false);
    const double plainTime = Seconds(start);
    Cleanup(game);
    start = std::chrono::steady_clock::now();
    const bool checked = copyAll(state.range(0) != 0);
    const double checkedTime = Seconds(start);
    Cleanup(game);
    if (!plain || !checked) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(checkedTime);
    plainTotal += plainTime;
    checkedTotal += checkedTime;
  }
  if (state.iterations() == 0) return;
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
  state.counters["vs_unchecked"] = plainTotal / checkedTotal;
}
BENCHMARK(BM_CheckedCopy)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

}  // namespace vellumtide

BENCHMARK_MAIN();
