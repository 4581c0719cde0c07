// The morning-after view of the failure reports serve stored: how many, for
// which reasons, versions and days, and the log lines that came before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellumtide::publish {

// How many of the final log lines of each report count as "before the
// failure", and how many entries each ranked list shows.
inline constexpr std::size_t kTailLinesPerReport = 5;
inline constexpr std::size_t kRankedEntries = 10;

using Ranked = std::vector<std::pair<std::string, std::uint64_t>>;

struct ReportSummary {
  std::uint64_t reports = 0;
  std::uint64_t skipped = 0;  // unreadable or not regular files
  // Reports of a version refused for its expired signature.
  std::uint64_t expiredSignatures = 0;
  std::string firstSeen;  // "YYYY-MM-DD HH:MM:SS" UTC, empty when none
  std::string lastSeen;
  std::map<std::string, std::uint64_t> days;  // "YYYY-MM-DD"
  Ranked reasons;    // most reports first, the rest summed in otherReasons
  Ranked versions;   // "unknown" when the log tail names none
  Ranked lastLines;  // in how many reports a line came before the failure
  std::uint64_t otherReasons = 0;
  std::uint64_t otherVersions = 0;
};

// Reads the report files ("report-*.txt") in dir. Each file is read up to
// the largest report serve takes; text is cut to printable ASCII.
ReportSummary SummarizeReports(const std::filesystem::path& dir);

std::string SummaryText(const ReportSummary& summary);
std::string SummaryJson(const ReportSummary& summary);

}  // namespace vellumtide::publish
