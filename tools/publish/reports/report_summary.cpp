/*
 * Turns a folder of report files into counts and formats them as text or JSON. SummarizeReports
 * reads one file at a time, takes its first line as the reason and scans the others from the end
 * for the version and the last log lines. The counts gather in maps, which Rank sorts and cuts to
 * the lists of the summary; SummaryText and SummaryJson work from that finished summary alone.
 * Report text passes through Printable before it becomes a key, so equal lines are counted in
 * their cleaned form.
 */
#include "tools/publish/reports/report_summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/serve/publish_server.h"
#include "trust/signed_list_check.h"

namespace vellumtide::publish {

namespace {

namespace fs = std::filesystem;

// Long enough for any real log line; a hostile report cannot blow up the
// tables with megabyte-long keys.
constexpr std::size_t kMaxLineLength = 300;
// An array rather than a pointer, because sizeof kVersionLine - 1 below must give the length of
// the text.
constexpr char kVersionLine[] = "Updating to version ";
// How the updater's reason begins when it refuses a version.
constexpr char kRefusedReason[] = "update refused: ";

// Reports arrive from anyone: keep printable ASCII so the text and JSON
// output stay one clean line per entry.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, kMaxLineLength));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) c = u == '\t' ? ' ' : '?';
  }
  return out;
}

// Drops the log's "HH:MM:SS.mmm  " prefix so equal lines of different runs
// count together.
std::string_view WithoutTimePrefix(std::string_view line) {
  // A 9 stands for any digit, every other character for itself. "12:34:56.789  Start" gives
  // "Start"; with a single space after the time the line comes back whole.
  constexpr std::string_view kPattern = "99:99:99.999  ";
  if (line.size() < kPattern.size()) return line;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const char p = kPattern[i];
    const char c = line[i];
    if (p == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != p) {
      return line;
    }
  }
  return line.substr(kPattern.size());
}

// "YYYY-MM-DD HH:MM:SS" from serve's "report-YYYYMMDD-HHMMSS..." name.
std::string TimeFromName(const std::string& name) {
  constexpr std::string_view kPrefix = "report-";
  // The 15 characters are eight digits, a dash at index 8 and six digits. Any other shape gives an
  // empty string, and the caller falls back to the file's modification time. Ranges are not
  // checked, so a month 13 would pass.
  if (name.size() < kPrefix.size() + 15) return {};
  const std::string_view s = std::string_view(name).substr(kPrefix.size(), 15);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i]));
    if (i == 8 ? s[i] != '-' : !digit) return {};
  }
  return std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
         std::string(s.substr(6, 2)) + " " + std::string(s.substr(9, 2)) + ":" +
         std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2));
}

// Uses the same layout as TimeFromName: the summary compares times from both sources as strings,
// which gives time order only while the fields have the same order and width.
std::string UtcTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// Splits at '\n' and drops one '\r' before it. A final newline adds no empty line, but empty lines
// in between are kept: "a\n\nb\n" gives "a", "" and "b". The views point into body and copy
// nothing.
std::vector<std::string_view> Lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return lines;
}

// The counts ranked, most first (ties by text); past `keep` summed in *rest.
Ranked Rank(const std::map<std::string, std::uint64_t>& counts,
            std::size_t keep, std::uint64_t* rest) {
  // The map hands over its entries in text order, and the stable sort keeps that order among equal
  // counts; a plain sort would lose the ties by text.
  Ranked ranked(counts.begin(), counts.end());
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  // With keep 2 and counts 5, 3, 2, 1, the list keeps 5 and 3 and *rest becomes 3. The sum must be
  // taken before resize drops the entries.
  std::uint64_t others = 0;
  for (std::size_t i = keep; i < ranked.size(); ++i) others += ranked[i].second;
  if (ranked.size() > keep) ranked.resize(keep);
  if (rest) *rest = others;
  return ranked;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u > 0x7e) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonRanked(const Ranked& ranked, const char* key) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i) out += ", ";
    out += "{" + JsonString(key) + ": " + JsonString(ranked[i].first) +
           ", \"reports\": " + std::to_string(ranked[i].second) + "}";
  }
  return out + "]";
}

// With others at 0 the last line is left out, so a list that was not cut shows no "(others)".
void TextRanked(std::ostringstream& out, const char* title,
                const Ranked& ranked, std::uint64_t others) {
  out << title << ":\n";
  for (const auto& [text, count] : ranked) {
    out << "  " << count << "  " << text << "\n";
  }
  if (others) out << "  " << others << "  (others)\n";
}

}  // namespace

ReportSummary SummarizeReports(const fs::path& dir) {
  ReportSummary summary;
  std::map<std::string, std::uint64_t> reasons, versions, lines;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    throw EPublishError("cannot read the reports folder " + dir.string() +
                        ": " + ec.message());
  }
  // One buffer serves every file, and the next read overwrites it. Whatever outlives a turn of the
  // loop must be copied out of the line views, as Printable does.
  std::string body(kMaxReportSize, '\0');
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("report-") || !name.ends_with(".txt")) continue;
    // No links, no FIFOs: a planted special file must not hang the summary.
    UniqueFd fd(open(entry.path().c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::size_t size = 0;
    // fstat asks about the descriptor already open, so the file tested is the file read. A file
    // that fails here is counted in skipped and the summary goes on.
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ReadUpTo(fd.get(), body.data(), body.size(), &size) != 0) {
      ++summary.skipped;
      continue;
    }
    ++summary.reports;
    std::string when = TimeFromName(name);
    if (when.empty()) when = UtcTime(st.st_mtime);
    if (summary.firstSeen.empty() || when < summary.firstSeen) {
      summary.firstSeen = when;
    }
    // Needs no test for empty, unlike firstSeen: an empty string sorts before every time.
    if (when > summary.lastSeen) summary.lastSeen = when;
    ++summary.days[when.substr(0, 10)];

    const std::vector<std::string_view> all =
        Lines(std::string_view(body.data(), size));
    // An empty file and an empty first line count under the same reason.
    ++reasons[all.empty() || all.front().empty() ? "(empty)"
                                                 : Printable(all.front())];
    // Counted in addition to the reason above, not instead of it.
    if (!all.empty() &&
        all.front().starts_with(std::string(kRefusedReason) + kExpiredReason)) {
      ++summary.expiredSignatures;
    }
    std::string version = "unknown";
    std::vector<std::string> tail;
    for (std::size_t i = all.size(); i-- > 1;) {
      const std::string_view line = WithoutTimePrefix(all[i]);
      // Going backwards, the first match is the latest version line, and the test for "unknown"
      // keeps earlier ones from replacing it. The loop goes on after the tail is full because that
      // line may stand far above the end.
      if (version == "unknown" && line.starts_with(kVersionLine)) {
        version = Printable(line.substr(sizeof kVersionLine - 1));
      }
      // Empty lines take no place in the tail, including lines that held only a time prefix.
      if (!line.empty() && tail.size() < kTailLinesPerReport) {
        tail.push_back(Printable(line));
      }
    }
    ++versions[version];
    // A line repeated within one report counts once: "in how many reports".
    for (const std::string& line :
         std::set<std::string>(tail.begin(), tail.end())) {
      ++lines[line];
    }
  }
  summary.reasons = Rank(reasons, kRankedEntries, &summary.otherReasons);
  summary.versions = Rank(versions, kRankedEntries, &summary.otherVersions);
  // One report can count under up to five lines, so a sum of the rest would not be a number of
  // reports; it is not asked for.
  summary.lastLines = Rank(lines, kRankedEntries, nullptr);
  return summary;
}

std::string SummaryText(const ReportSummary& s) {
  std::ostringstream out;
  out << s.reports << " reports";
  if (s.reports) out << ", first " << s.firstSeen << ", last " << s.lastSeen;
  out << " (UTC)";
  if (s.skipped) out << "; " << s.skipped << " files skipped";
  out << "\n";
  if (s.expiredSignatures) {
    out << s.expiredSignatures
        << " refused for an expired signature: renew it with "
           "\"vellumtide-publish resign\"\n";
  }
  // Without reports there is nothing to list, but the head line above still tells of skipped
  // files.
  if (!s.reports) return out.str();
  TextRanked(out, "\nBy reason", s.reasons, s.otherReasons);
  TextRanked(out, "\nBy version", s.versions, s.otherVersions);
  out << "\nBy day:\n";
  // The keys are dates, year first, so the map's order is calendar order; days are neither ranked
  // nor cut.
  for (const auto& [day, count] : s.days) {
    out << "  " << day << "  " << count << "\n";
  }
  TextRanked(out, "\nLog lines before the failure (reports)", s.lastLines, 0);
  return out.str();
}

std::string SummaryJson(const ReportSummary& s) {
  // expired_signatures is written only when it is not 0, so a reader has to take its absence as 0;
  // the other fields are always there.
  std::string out =
      "{\"reports\": " + std::to_string(s.reports) +
      ", \"skipped\": " + std::to_string(s.skipped) +
      (s.expiredSignatures
           ? ", \"expired_signatures\": " + std::to_string(s.expiredSignatures)
           : std::string()) +
      ", \"first_seen\": " + JsonString(s.firstSeen) +
      ", \"last_seen\": " + JsonString(s.lastSeen) +
      ",\n \"reasons\": " + JsonRanked(s.reasons, "reason") +
      ", \"other_reasons\": " + std::to_string(s.otherReasons) +
      ",\n \"versions\": " + JsonRanked(s.versions, "version") +
      ", \"other_versions\": " + std::to_string(s.otherVersions) +
      ",\n \"days\": [";
  bool first = true;
  for (const auto& [day, count] : s.days) {
    out += std::string(first ? "" : ", ") + "{\"day\": " + JsonString(day) +
           ", \"reports\": " + std::to_string(count) + "}";
    first = false;
  }
  out += "],\n \"last_lines\": " + JsonRanked(s.lastLines, "line") + "}\n";
  return out;
}

}  // namespace vellumtide::publish
