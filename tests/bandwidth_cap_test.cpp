// The player's bandwidth cap: "-maxrate=" and the setting file beside the
// game, the lower one holding, the file read again once a second.
#include "engine/bandwidth_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "programs/updater/program_modules.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

using namespace std::chrono_literals;

// nullopt stands for text that is refused, which differs from 0: that is a valid cap and parses.
struct ParseRow {
  const char* text;
  std::optional<std::int64_t> bytesPerSecond;
};

TEST(BandwidthCapTest, TakesPlainDecimalMegabytesOnly) {
  // Blanks and a line end around the number are dropped, and one decimal point may lead it. 100000
  // is still taken and 100001 refused; 0.000001 MB is exactly 1 byte.
  const ParseRow rows[] = {
      {"10", 10000000},         {" 2.5\r\n", 2500000},
      {".5", 500000},           {"0", 0},
      {"100000", 100000000000}, {"0.000001", 1},
      {"100001", std::nullopt}, {"", std::nullopt},
      {"1e3", std::nullopt},    {"-5", std::nullopt},
      {"1.2.3", std::nullopt},  {"10 MB/s", std::nullopt},
  };
  for (const ParseRow& row : rows) {
    EXPECT_EQ(ParseMegabytesPerSecond(row.text), row.bytesPerSecond)
        << '"' << row.text << '"';
  }
}

TEST(BandwidthCapTest, TheLowerCapHoldsAndTheFileIsReadAgainEachSecond) {
  ProgramModules modules;  // the log the cap's changes go to
  TempDir game;
  const auto file = game / "bandwidth.txt";
  BandwidthCap cap(5000000, file.string());
  // The time is passed in, so the test moves it without sleeping.
  const auto start = std::chrono::steady_clock::time_point{} + 100s;

  EXPECT_EQ(cap.Current(start), 5000000) << "no file: the command line's";
  WriteTestFile(file, "2.5");
  // The file exists by now, but the look at start is only 500 ms old, so its 2.5 does not count
  // yet.
  EXPECT_EQ(cap.Current(start + 500ms), 5000000) << "read once a second";
  EXPECT_EQ(cap.Current(start + 1s), 2500000);
  WriteTestFile(file, "8");
  EXPECT_EQ(cap.Current(start + 2s), 5000000) << "the lower one holds";
  WriteTestFile(file, "fast please");
  // Text that does not parse leaves the command line's cap holding.
  EXPECT_EQ(cap.Current(start + 3s), 5000000);

  // A 0 from the command line means no cap, so it must not win as the lower one.
  BandwidthCap fileOnly(0, file.string());
  WriteTestFile(file, "8");
  EXPECT_EQ(fileOnly.Current(start), 8000000);
  WriteTestFile(file, "0");
  EXPECT_EQ(fileOnly.Current(start + 1s), 0) << "0: no cap";
}

}  // namespace
}  // namespace vellumtide
