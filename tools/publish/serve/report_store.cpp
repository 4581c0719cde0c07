/*
 * Saves each failure report as a file of its own and keeps a running total of files and bytes, so
 * that a report past either cap is refused before its file is made. OpenReportsFolder settles the
 * folder first, and the ReportStore constructor then counts what it holds. Save reserves room
 * under the mutex, writes with the mutex free so that slow disks don't hold up other threads'
 * accounting, and afterwards corrects the totals. The folder is not counted again later, so files
 * deleted by hand free no room until a new store is made.
 */
#include "tools/publish/serve/report_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/serve/request_path.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// "YYYYMMDD-HHMMSS.mmm", UTC.
std::string UtcStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count() %
                  1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%03d",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return stamp;
}

// The sequence number keeps apart reports that one process names within the same millisecond; the
// pid does so for processes running side by side on a host.
std::string ReportFileName(unsigned long sequence) {
  return "report-" + UtcStamp() + "-" + std::to_string(getpid()) + "-" +
         std::to_string(sequence) + ".txt";
}

// This host's name as a part of a file name.
std::string HostPart() {
  // One byte is held back from gethostname and stays zero, since a name cut to fit need not come
  // with a terminator.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string out;
  for (const char* c = host; *c != '\0' && out.size() < 63; ++c) {
    const bool kept =
        std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-';
    out.push_back(kept ? *c : '-');
  }
  return out.empty() ? "host" : out;
}

}  // namespace

std::string UniqueReportName() {
  static const std::string host = HostPart();
  // Copies in containers share pids and may share host names: the random
  // part alone keeps their names apart.
  thread_local std::mt19937_64 random{
      (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()};
  char bits[17];
  std::snprintf(bits, sizeof bits, "%016llx",
                static_cast<unsigned long long>(random()));
  return "report-" + UtcStamp() + "-" + host + "-" + std::to_string(getpid()) +
         "-" + bits + ".txt";
}

fs::path OpenReportsFolder(const fs::path& site, const fs::path& requested) {
  std::error_code ec;
  const fs::path standard = site / kReportsFolderName;
  fs::path reports = requested.empty()
                         ? standard
                         : fs::weakly_canonical(fs::absolute(requested), ec);
  // A path written with a trailing slash has an empty last component: "/srv/site/" becomes
  // "/srv/site" here, as otherwise it would not compare equal to site below.
  if (!reports.has_filename()) reports = reports.parent_path();
  if (reports != standard && (reports == site || IsInside(site, reports))) {
    throw EPublishError("the reports folder " + reports.string() +
                        " lies inside the site, which is served; choose one "
                        "outside it");
  }
  // Only a folder made here gets its permissions set; one that exists already keeps its own.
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

ReportStore::ReportStore(fs::path folder, std::uint64_t limit,
                         std::uint64_t fileLimit, Names names)
    : folder_(std::move(folder)),
      limit_(limit),
      fileLimit_(fileLimit),
      names_(names) {
  struct statvfs volume {};
  if (statvfs(folder_.c_str(), &volume) == 0 && volume.f_frsize > 0) {
    block_ = volume.f_frsize;
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files_;
    // st_blocks counts units of 512 bytes whatever the volume's block size. The larger figure is
    // taken, so a file counts for no less than Save would reserve for it.
    used_ += std::max(Room(static_cast<std::uint64_t>(st.st_size)),
                      static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
}

ReportStore::Saved ReportStore::Save(const std::string& body) {
  const std::uint64_t room = Room(body.size());
  unsigned long sequence = 0;
  if (!Reserve(room, &sequence)) return Saved::kFull;
  const fs::path target =
      folder_ / (names_ == Names::kUnique ? UniqueReportName()
                                          : ReportFileName(sequence));
  UniqueFd fd(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  int err = fd.valid() ? WriteAll(fd.get(), body.data(), body.size()) : errno;
  if (fd.valid()) {
    // Some write errors only show at close, so a failed close fails the report too; an earlier
    // write error is kept.
    const int closeErr = fd.Close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    unlink(target.c_str());
    Release(room);
    return Saved::kFailed;
  }
  // A file system may allocate more than the blocks the bytes fill.
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    // A 5000-byte body reserves 8192 bytes with 4096-byte blocks; if 12288 were allocated, 4096
    // more are added. This may carry used_ past limit_, and Reserve then refuses further reports.
    if (allocated > room) Add(allocated - room);
  }
  return Saved::kSaved;
}

std::string ReportStore::FullLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (files_ >= fileLimit_) {
    return "report refused: the reports in " + folder_.string() + " are " +
           std::to_string(files_) + " files, the most kept";
  }
  return "report refused: the reports in " + folder_.string() + " take " +
         std::to_string(used_) + " of " + std::to_string(limit_) + " bytes";
}

std::uint64_t ReportStore::Room(std::uint64_t size) const {
  // Rounds up to whole blocks: with 4096-byte blocks, 0 and 4096 bytes take 4096, and 4097 take
  // 8192.
  return std::max<std::uint64_t>(1, (size + block_ - 1) / block_) * block_;
}

bool ReportStore::Reserve(std::uint64_t room, unsigned long* sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Check and booking share one lock, so two threads cannot both take the last place. Filling the
  // limit exactly is allowed.
  if (files_ >= fileLimit_ || used_ + room > limit_) return false;
  ++files_;
  used_ += room;
  *sequence = ++sequence_;
  return true;
}

void ReportStore::Release(std::uint64_t room) {
  std::lock_guard<std::mutex> lock(mutex_);
  --files_;
  used_ -= room;
}

void ReportStore::Add(std::uint64_t room) {
  std::lock_guard<std::mutex> lock(mutex_);
  used_ += room;
}

}  // namespace vellumtide::publish
