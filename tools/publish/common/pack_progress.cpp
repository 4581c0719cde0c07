/*
 * Keeps the counts of a running job and shows them as one line that a thread of its own redraws in
 * place. Workers update the atomic counters without a lock, while the display's mutex guards its
 * stop flag and is held during a draw. The display keeps references to the progress and the
 * stream, so both must outlive it.
 */
#include "tools/publish/common/pack_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/str_helpers.h"

namespace vellumtide::publish {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

// Hours appear only from 3600 seconds on: 3725 gives "1:02:05", while 47 gives "0:47".
std::string Duration(std::int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld",
                  static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace

void PackProgress::SetTotals(std::int64_t files, std::int64_t bytes) {
  filesTotal_ = files;
  bytesTotal_ = bytes;
}

void PackProgress::AddFile(std::int64_t bytes) {
  // Bytes go first and Counts reads the files first, so a file it counts has its bytes counted
  // too.
  bytesDone_ += bytes;
  ++filesDone_;
}

void PackProgress::SetDone(std::int64_t files, std::int64_t bytes) {
  bytesDone_ = bytes;
  filesDone_ = files;
}

PackCounts PackProgress::Counts() const {
  return {filesDone_.load(), filesTotal_.load(), bytesDone_.load(),
          bytesTotal_.load()};
}

std::string ProgressLine(const PackCounts& c, double seconds,
                         const char* verb) {
  std::string line = std::string(verb) + " " + std::to_string(c.filesDone) +
                     "/" + std::to_string(c.filesTotal) + " files, " +
                     SizeToStr(c.bytesDone) + " of " + SizeToStr(c.bytesTotal);
  // Also keeps the divisions below from meeting a zero.
  if (c.bytesDone <= 0 || seconds <= 0) return line + ", --/s, -- left";
  const double rate = static_cast<double>(c.bytesDone) / seconds;
  // With 200 of 1000 bytes done in 4 seconds, the rate is 50 and 800 / 50 leaves 16 seconds. More
  // bytes done than the total counts as nothing left, and a part of a second is rounded up.
  const double left = static_cast<double>(std::max<std::int64_t>(
                          0, c.bytesTotal - c.bytesDone)) /
                      rate;
  return line + ", " + SizeToStr(static_cast<std::int64_t>(rate)) + "/s, " +
         Duration(static_cast<std::int64_t>(std::ceil(left))) + " left";
}

// The thread starts last because thread_ is the last member declared; Run may use the mutex, the
// condition and the stop flag at once.
ProgressDisplay::ProgressDisplay(const PackProgress& progress,
                                 std::ostream& out, const char* verb)
    : progress_(progress),
      out_(out),
      verb_(verb),
      start_(std::chrono::steady_clock::now()),
      thread_([this] { Run(); }) {}

ProgressDisplay::~ProgressDisplay() {
  {
    // Under the lock, the flag cannot change between Run's test of it and its going to sleep,
    // which would lose the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // Only after the join may this thread use out_ and drawnWidth_, which Draw changes without
  // expecting company.
  thread_.join();
  if (drawnWidth_ > 0) {
    out_ << '\r' << std::string(drawnWidth_, ' ') << '\r' << std::flush;
  }
}

void ProgressDisplay::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Drawn at once too, so that even a short pack shows what it does.
  do {
    // The wait returns true as soon as stop_ is set, so ending the display need not take a full
    // interval.
    Draw();
  } while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; }));
}

void ProgressDisplay::Draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
          .count();
  const std::string line = ProgressLine(progress_.Counts(), seconds, verb_);
  // Blanks wipe what a longer line before left behind.
  const std::size_t pad =
      drawnWidth_ > line.size() ? drawnWidth_ - line.size() : 0;
  out_ << '\r' << line << std::string(pad, ' ') << std::flush;
  drawnWidth_ = line.size();
}

}  // namespace vellumtide::publish
