// Where serve keeps the players' failure reports: one file per report in a
// folder of the host's own, under caps on their number and on the room they
// take on disk (allocated blocks, so that empty reports count too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace vellumtide::publish {

// The reports folder: requested, or SITE/reports when requested is empty;
// made (owner only) when missing. site is canonical. Raises EPublishError
// when a requested folder lies inside the site (a static server in front of
// SITE would hand players' logs to anyone) or the folder cannot be made.
std::filesystem::path OpenReportsFolder(const std::filesystem::path& site,
                                        const std::filesystem::path& requested);

// A report's name that no other process, on this host or another, picks:
// "report-<UTC time>-<host>-<pid>-<16 random hex digits>.txt" (the host
// name cut to letters, digits, "." and "-"). Any thread.
std::string UniqueReportName();

class ReportStore {
 public:
  enum class Saved { kSaved, kFull, kFailed };
  enum class Names {
    kNumbered,  // "report-<UTC time>-<pid>-<n>.txt"
    kUnique,    // UniqueReportName, for folders that several hosts share
  };

  // Counts the files the reports folder holds already, and the room they
  // take, against fileLimit and limit (bytes).
  ReportStore(std::filesystem::path folder, std::uint64_t limit,
              std::uint64_t fileLimit, Names names = Names::kNumbered);
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Writes body whole as a new file named as names says, readable by the owner
  // only. kFull, writing nothing, when one more file or the blocks it needs
  // would pass a cap; kFailed when it cannot be written (nothing is left
  // behind). Any thread.
  Saved Save(const std::string& body);

  // The log line for a report refused as kFull.
  std::string FullLine();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // The room a file of size bytes takes: whole blocks, one at least.
  std::uint64_t Room(std::uint64_t size) const;
  // Takes room and a file's place; false when a cap would be passed. The
  // number of the new report in *sequence.
  bool Reserve(std::uint64_t room, unsigned long* sequence);
  void Release(std::uint64_t room);
  void Add(std::uint64_t room);

  const std::filesystem::path folder_;
  const std::uint64_t limit_;
  const std::uint64_t fileLimit_;
  const Names names_;
  std::uint64_t block_ = 4096;
  std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t files_ = 0;
  unsigned long sequence_ = 0;
};

}  // namespace vellumtide::publish
