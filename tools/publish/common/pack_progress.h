// How far a pack has got, for the progress line on a terminal: counters the
// packing threads bump, the line's text, and the display that redraws it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace vellumtide::publish {

struct PackCounts {
  std::int64_t filesDone = 0;
  std::int64_t filesTotal = 0;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;
};

// Any thread may update and read it.
class PackProgress {
 public:
  void SetTotals(std::int64_t files, std::int64_t bytes);
  void AddFile(std::int64_t bytes);
  // For work whose counts come whole from elsewhere (a transfer's reports).
  void SetDone(std::int64_t files, std::int64_t bytes);
  PackCounts Counts() const;

 private:
  std::atomic<std::int64_t> filesDone_{0};
  std::atomic<std::int64_t> filesTotal_{0};
  std::atomic<std::int64_t> bytesDone_{0};
  std::atomic<std::int64_t> bytesTotal_{0};
};

// The line for counts after seconds, e.g. "Packing 12/340 files, 1.20G of
// 5.00G, 85.3M/s, 0:47 left", verb first. Rate and time left show as "--"
// until a byte is done.
std::string ProgressLine(const PackCounts& counts, double seconds,
                         const char* verb = "Packing");

// Draws the line of progress on out at once and redraws it in place ("\r")
// four times a second while it lives; clears it when destroyed.
class ProgressDisplay {
 public:
  ProgressDisplay(const PackProgress& progress, std::ostream& out,
                  const char* verb = "Packing");
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

 private:
  void Run();
  void Draw();

  const PackProgress& progress_;
  std::ostream& out_;
  const char* const verb_;
  const std::chrono::steady_clock::time_point start_;
  std::size_t drawnWidth_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vellumtide::publish
