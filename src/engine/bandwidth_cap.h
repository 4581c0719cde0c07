// The player's bandwidth cap of the line-rate build setting: the lower of
// the command line's "-maxrate=MBPS" and the setting file "bandwidth.txt"
// beside the game, which is read again every second so that a change holds
// within two. MB/s are 1,000,000 bytes a second; 0, nothing, or a file that
// is missing or not a number: no cap from it. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellumtide {

inline constexpr char kBandwidthFileName[] = "bandwidth.txt";
inline constexpr char kMaxRateArg[] = "-MAXRATE=";

// Bytes per second for a text of MB/s ("10", " 2.5\r\n"); 0 for "0" and
// nullopt for anything that is no plain decimal number of at most 100000.
std::optional<std::int64_t> ParseMegabytesPerSecond(const std::string& text);

class BandwidthCap {
 public:
  // commandLine: bytes per second from "-maxrate=" (0: none); file: the
  // setting file's path.
  BandwidthCap(std::int64_t commandLine, std::string file);

  // The cap in bytes per second (0: none), the file read again when a
  // second has passed since it last was. Logs each new value.
  std::int64_t Current(std::chrono::steady_clock::time_point now);

 private:
  const std::int64_t commandLine_;
  const std::string file_;
  std::optional<std::chrono::steady_clock::time_point> lastRead_;
  std::int64_t current_ = -1;
};

}  // namespace vellumtide
