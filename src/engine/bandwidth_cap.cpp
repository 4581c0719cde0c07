/*
 * Turns a plain decimal text into bytes per second and keeps the lower of two caps, a fixed one
 * and one read from a small file. The caller passes in the time, and a file that cannot be read or
 * parsed counts as no cap, so a bad file never stops the run.
 */
#include "engine/bandwidth_cap.h"

#include <cmath>
#include <exception>
#include <utility>

#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/str_helpers.h"

namespace vellumtide {

namespace {

constexpr double kMaxMegabytesPerSecond = 100000;
// A setting file is a number, not a document.
constexpr std::int64_t kMaxFileBytes = 64;

}  // namespace

std::optional<std::int64_t> ParseMegabytesPerSecond(const std::string& text) {
  const std::string number = TrimSpaces(text);
  if (number.empty()) return std::nullopt;
  double whole = 0;
  double scale = 0;  // 0: before the point
  // For "2.5": 2 makes whole 2, the point sets scale to 1, then 5 drops scale to 0.1 and adds 0.5,
  // giving 2500000. A second point finds scale nonzero and is refused.
  for (const char c : number) {
    if (c == '.' && scale == 0) {
      scale = 1;
    } else if (c >= '0' && c <= '9') {
      if (scale == 0) {
        whole = whole * 10 + (c - '0');
      } else {
        scale /= 10;
        whole += scale * (c - '0');
      }
      // Tested after each digit, so a long run of digits ends here before it can overflow the
      // conversion below.
      if (whole > kMaxMegabytesPerSecond) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::int64_t>(std::llround(whole * 1e6));
}

BandwidthCap::BandwidthCap(std::int64_t commandLine, std::string file)
    : commandLine_(commandLine), file_(std::move(file)) {}

std::int64_t BandwidthCap::Current(std::chrono::steady_clock::time_point now) {
  if (lastRead_ && now - *lastRead_ < std::chrono::seconds(1)) {
    return current_;
  }
  // Set before the read, so a file that fails is also left alone for a second.
  lastRead_ = now;
  std::int64_t fromFile = 0;
  try {
    const std::int64_t length = GetFileLength(file_);
    if (length >= 0 && length <= kMaxFileBytes) {
      fromFile = ParseMegabytesPerSecond(LoadFileAsString(file_)).value_or(0);
    }
  } catch (const std::exception&) {
    fromFile = 0;  // unreadable: no cap from it
  }
  std::int64_t cap = commandLine_;
  // With 5000000 from the command line, a file saying 2.5 gives 2500000, but one saying 8 leaves
  // 5000000.
  if (fromFile > 0 && (cap <= 0 || fromFile < cap)) cap = fromFile;
  if (cap != current_) {
    // current_ starts at -1, so a first result of no cap goes unlogged, while a later return to
    // none is logged.
    if (current_ >= 0 || cap > 0) {
      ForceLogMessage(cap > 0
                          ? "Bandwidth cap: " + std::to_string(cap) + " bytes/s"
                          : std::string("Bandwidth cap: none"));
    }
    current_ = cap;
  }
  return current_;
}

}  // namespace vellumtide
