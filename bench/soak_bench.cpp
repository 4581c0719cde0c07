// Soak: update cycles in a row in one process, between versions 1 and 2 of
// a sample game published with vellumtide-publish and served by
// `vellumtide-publish serve` (its request log to /dev/null). Each cycle is what
// the updater and its installer do: the stage machine from stage 0 (as Retry
// restarts it) to "Download complete!" with the request service, the
// comparison, the downloads and the unpacking, then the installer's walk
// (MoveFolderTree) over the game folder, all in this process; the target
// version alternates. After every cycle the process's resident memory, its
// peak, its open descriptors and its threads are sampled; none of them may
// grow.
//
// SOAK_CYCLES (default 200) sets the number of cycles; SOAK_CSV names a file
// for the samples of every cycle. scripts/soak builds and runs it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/main_form.h"
#include "engine/update_state.h"
#include "install/install_mode.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/engine_fixture.h"
#include "support/process_usage.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"

extern char** environ;

namespace vellumtide {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double rssMiB = 0;
  double hwmMiB = 0;
  double heapMiB = 0;
  int fds = 0;
  int threads = 0;
  double cycleMs = 0;
};

// `vellumtide-publish serve SITE` on a free loopback port with its request
// log going nowhere: a ChildProcess would keep every line of it in this
// process, which is what the soak measures.
class QuietServe {
 public:
  explicit QuietServe(const fs::path& site) {
    port_ = FreePort();
    const std::string program = PublishBinary().string();
    const std::string siteArg = site.string();
    const std::string portArg = std::to_string(port_);
    const char* argv[] = {program.c_str(), "serve",         siteArg.c_str(),
                          "--port",        portArg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                    const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid_ > 0 && !LoopbackPortListens(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~QuietServe() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  QuietServe(const QuietServe&) = delete;
  QuietServe& operator=(const QuietServe&) = delete;
  bool running() const { return pid_ > 0 && LoopbackPortListens(port_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

double Mean(const std::vector<Sample>& samples, std::size_t from,
            std::size_t to, double Sample::*field) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += samples[i].*field;
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

// The files of version that the game folder lacks or holds otherwise.
// Files the other version added may stay: version 1's list has no markers.
std::vector<std::string> NotInstalled(const fs::path& version,
                                      const fs::path& game) {
  std::vector<std::string> wrong;
  for (const std::string& line : TreeDifferences(version, game, {})) {
    if (line.rfind("unexpected: ", 0) != 0) wrong.push_back(line);
  }
  return wrong;
}

void BM_SoakUpdateCycles(benchmark::State& state) {
  const char* cyclesText = std::getenv("SOAK_CYCLES");
  const int cycles = cyclesText != nullptr ? std::atoi(cyclesText) : 200;
  TempDir root;
  const fs::path site = root / "site";
  const fs::path game = root / "game";
  const fs::path temp = root / "temp";
  fs::create_directories(site);
  fs::create_directories(temp);
  const SampleVersions versions = MakeSampleVersions(root / "versions", false);
  PublishVersions(versions, site);
  QuietServe serve(site);
  if (!serve.running()) {
    state.SkipWithError("vellumtide-publish serve did not start");
    return;
  }
  InstallGame(versions.v1, game, serve.hostPort());

  ProgramModules modules;
  WorkingDirScope workingDir(game);
  ScopedEnv tempEnv("TEMP", temp.string());
  NullView view;
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(std::max(cycles, 0)));

  for (auto _ : state) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const int version = cycle % 2 == 0 ? 2 : 1;
      const auto start = Clock::now();
      UpdateSettings settings = BuiltUpdateSettings();
      settings.UpdateHost = serve.hostPort();
      settings.targetVersion = version;
      SystemUpdateEnv env = RealUpdateEnv(modules.requests());
      TMainForm form(view, settings, env);
      form.Activate();
      const TUpdateStage& updateState = form.run().state().updateState;
      while (updateState != TUpdateStage::kAwaitingUpdate &&
             updateState != TUpdateStage::kFailed) {
        form.Tick();
        if (Clock::now() - start > std::chrono::minutes(2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (updateState != TUpdateStage::kAwaitingUpdate) {
        state.SkipWithError(
            ("cycle " + std::to_string(cycle + 1) + " did not complete")
                .c_str());
        return;
      }
      MoveFolderTree(form.run().state().stagingDir, game.string());
      const fs::path& installed = version == 2 ? versions.v2 : versions.v1;
      const std::vector<std::string> wrong = NotInstalled(installed, game);
      if (!wrong.empty()) {
        state.SkipWithError(("cycle " + std::to_string(cycle + 1) +
                             " left the game unlike version " +
                             std::to_string(version) + ": " + wrong.front())
                                .c_str());
        return;
      }
      Sample sample;
      sample.cycleMs =
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count();
      sample.rssMiB = ProcStatusMiB("VmRSS");
      sample.hwmMiB = ProcStatusMiB("VmHWM");
      sample.heapMiB = HeapInUseMiB();
      sample.fds = OpenFdCount();
      sample.threads = ThreadCount();
      samples.push_back(sample);
    }
  }

  const std::size_t n = samples.size();
  if (n == 0) return;
  // The first ten cycles warm up (allocator arenas, connections); growth is
  // what comes after them.
  const std::size_t warm = std::min<std::size_t>(10, n - 1);
  const std::size_t tail = n >= 20 ? n - 10 : warm;
  state.counters["cycles"] = static_cast<double>(n);
  state.counters["cycle_ms"] = Mean(samples, 0, n, &Sample::cycleMs);
  state.counters["rss_early_MiB"] =
      Mean(samples, warm, std::min(n, warm + 10), &Sample::rssMiB);
  state.counters["rss_late_MiB"] = Mean(samples, tail, n, &Sample::rssMiB);
  state.counters["rss_max_MiB"] =
      std::max_element(
          samples.begin(), samples.end(),
          [](const Sample& a, const Sample& b) { return a.rssMiB < b.rssMiB; })
          ->rssMiB;
  state.counters["heap_early_MiB"] =
      Mean(samples, warm, std::min(n, warm + 10), &Sample::heapMiB);
  state.counters["heap_late_MiB"] = Mean(samples, tail, n, &Sample::heapMiB);
  state.counters["hwm_early_MiB"] = samples[warm].hwmMiB;
  state.counters["hwm_last_MiB"] = samples.back().hwmMiB;
  state.counters["fds_early"] = samples[warm].fds;
  state.counters["fds_last"] = samples.back().fds;
  state.counters["fds_max"] =
      std::max_element(
          samples.begin(), samples.end(),
          [](const Sample& a, const Sample& b) { return a.fds < b.fds; })
          ->fds;
  state.counters["threads_last"] = samples.back().threads;

  if (const char* csv = std::getenv("SOAK_CSV")) {
    std::ofstream out(csv);
    out << "cycle,ms,rss_MiB,hwm_MiB,heap_MiB,fds,threads\n";
    for (std::size_t i = 0; i < n; ++i) {
      const Sample& s = samples[i];
      out << i + 1 << "," << s.cycleMs << "," << s.rssMiB << "," << s.hwmMiB
          << "," << s.heapMiB << "," << s.fds << "," << s.threads << "\n";
    }
  }
}

BENCHMARK(BM_SoakUpdateCycles)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

}  // namespace vellumtide

BENCHMARK_MAIN();
