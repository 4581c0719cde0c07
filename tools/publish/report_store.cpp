/*
 * Stores reports as files in one folder under a limit on their total size. The constructor counts
 * what the folder already holds; Save then reserves a body's bytes before writing and gives them
 * back if the write fails, so saves running side by side share one count. mutex_ is held for the
 * counters only, not during the writing, so a slow disk does not block other saves' bookkeeping.
 * OpenReportsFolder settles which folder is used and creates it if needed.
 */
#include "tools/publish/report_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/os/unique_fd.h"
#include "tools/publish/publish_error.h"
#include "tools/publish/request_path.h"
#include "tools/publish/site_layout.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// The process id and the sequence number tell apart reports saved in the same millisecond.
// TimeFromName in report_summary.cpp reads the 15 characters after "report-", so the date and time
// must keep their place and width.
std::string ReportFileName(unsigned long sequence) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count() %
                  1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char name[80];
  std::snprintf(
      name, sizeof name, "report-%04d%02d%02d-%02d%02d%02d.%03d-%d-%lu.txt",
      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
      utc.tm_sec, static_cast<int>(ms), getpid(), sequence);
  return name;
}

}  // namespace

fs::path OpenReportsFolder(const fs::path& site, const fs::path& requested) {
  std::error_code ec;
  const fs::path standard = site / kReportsFolderName;
  fs::path reports = requested.empty()
                         ? standard
                         : fs::weakly_canonical(fs::absolute(requested), ec);
  // A path such as "/a/reports/" ends in an empty file name and would not compare equal to
  // "/a/reports"; its parent path is the same folder without the slash.
  if (!reports.has_filename()) reports = reports.parent_path();
  // The standard folder lies below the site too, so it has to be let through before the test for
  // being inside.
  if (reports != standard && (reports == site || IsInside(site, reports))) {
    throw EPublishError("the reports folder " + reports.string() +
                        " lies inside the site, which is served; choose one "
                        "outside it");
  }
  if (!fs::is_directory(reports, ec)) {
    fs::create_directories(reports, ec);
    // Reports carry players' logs: for the host's eyes only.
    if (!ec) fs::permissions(reports, fs::perms::owner_all, ec);
    if (ec) {
      throw EPublishError("cannot create the reports folder " +
                          reports.string() + ": " + ec.message());
    }
  }
  return reports;
}

ReportStore::ReportStore(fs::path folder, std::uint64_t limit)
    : folder_(std::move(folder)), limit_(limit) {
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sizeEc;
    if (it->is_regular_file(sizeEc)) used_ += it->file_size(sizeEc);
  }
}

ReportStore::Saved ReportStore::Save(const std::string& body) {
  if (!Reserve(body.size())) return Saved::kFull;
  unsigned long sequence;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sequence = ++sequence_;
  }
  const fs::path target = folder_ / ReportFileName(sequence);
  UniqueFd fd(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  int err = fd.valid() ? WriteAll(fd.get(), body.data(), body.size()) : errno;
  if (fd.valid()) {
    // Closing is checked as well, since a file system may report a failed write only then; an
    // earlier error is kept.
    const int closeErr = fd.Close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    unlink(target.c_str());
    Release(body.size());
    return Saved::kFailed;
  }
  return Saved::kSaved;
}

// Takes mutex_ itself, so it must not be called with the lock held.
std::string ReportStore::FullLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return "report refused: the reports in " + folder_.string() + " take " +
         std::to_string(used_) + " of " + std::to_string(limit_) + " bytes";
}

bool ReportStore::Reserve(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A body that fills the limit exactly still fits: with 90 of 100 bytes used, 10 are taken and 11
  // refused.
  if (used_ + size > limit_) return false;
  used_ += size;
  return true;
}

// Must follow a successful Reserve of the same size, or used_ drifts from what the folder holds.
void ReportStore::Release(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  used_ -= size;
}

}  // namespace vellumtide::publish
