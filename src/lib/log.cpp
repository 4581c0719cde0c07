#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/library_internal.h"
#include "lib/platform_lib.h"
#include "lib/unique_fd.h"

namespace {

constexpr int kGroupCount = 30;
constexpr char kGroupChars[] = "123456789ABCDEF";

// The mode, the group flags and logOn are read without the lock, as
// callers test them before building a line; the name itself only under
// LibraryLock().
std::atomic<std::uint8_t> logMode{2};
std::array<std::atomic<bool>, kGroupCount + 1> logGroups{};  // [0] unused
std::atomic<bool> logOn{false};
std::string logFileName;

void SetFileName(const std::string& name) {
  logFileName = name;
  logOn.store(!name.empty());
}

// Appends line + CR LF to the current file without ever creating it.
// 0 on success, otherwise the errno. Caller holds LibraryLock().
int AppendLine(const std::string& line) {
  if (logFileName.empty()) return 0;
  UniqueFd fd(open(logFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return errno;
  std::string data = line + "\r\n";
  int err = WriteAll(fd.get(), data.data(), data.size());
  int closeErr = fd.Close();
  return err != 0 ? err : closeErr;
}

bool GroupEnabled(std::uint8_t group) {
  // Groups above 30 have no flag and are never written.
  return group <= kGroupCount && logGroups[group].load();
}

std::string ExecutableDateLine() {
  struct stat st;
  if (stat(OwnExecutablePath().c_str(), &st) != 0) return {};
  return ShortDateTime(st.st_mtim.tv_sec);
}

}  // namespace

void ResetLogState() {
  LibraryLockGuard guard(LibraryLock());
  SetFileName({});
  logMode.store(2);
  for (auto& flag : logGroups) flag.store(false);
}

std::string LogTimePrefix(std::int64_t msOfDay) {
  msOfDay %= 86400000;
  if (msOfDay < 0) msOfDay += 86400000;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d  ",
                static_cast<int>(msOfDay / 3600000),
                static_cast<int>(msOfDay / 60000 % 60),
                static_cast<int>(msOfDay / 1000 % 60),
                static_cast<int>(msOfDay % 1000));
  return buf;
}

std::string CurrentLogFileName() {
  LibraryLockGuard guard(LibraryLock());
  return logFileName;
}

void UseLogFile(const std::string& fileName) {
  LibraryLockGuard guard(LibraryLock());
  try {
    SetFileName(fileName);
    std::string line = ExecutableDateLine() + "\r\n";
    UniqueFd fd(
        open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    bool ok = fd.valid() && WriteAll(fd.get(), line.data(), line.size()) == 0;
    if (fd.Close() != 0) ok = false;
    if (!ok) SetFileName({});
  } catch (...) {
    SetFileName({});
  }
}

void SetLogMode(std::uint8_t mode, const std::string& groups) {
  logMode.store(mode);
  ForceLogMessage("LogMode: " + std::to_string(mode) + " " + groups);
  if (groups.find('*') != std::string::npos) {
    for (int g = 1; g <= kGroupCount; ++g) logGroups[g].store(true);
    return;
  }
  for (int g = 1; kGroupChars[g - 1] != '\0'; ++g) {
    logGroups[g].store(groups.find(kGroupChars[g - 1]) != std::string::npos);
  }
}

void LogMessage(const std::string& text, std::uint8_t group) {
  if (logMode.load() < 2 || (group > 0 && !GroupEnabled(group)) ||
      !logOn.load()) {
    return;
  }
  std::string line = LogTimePrefix(UtcMsOfDay());
  if (group > 0) line.append("[").append(std::to_string(group)).append("] ");
  line += text;
  int err;
  {
    LibraryLockGuard guard(LibraryLock());
    err = AppendLine(line);
  }
  // Shown outside the lock so that other threads keep logging meanwhile.
  if (err != 0) ErrorMessage(EInOutError(err).what());
}

void ForceLogMessage(const std::string& text) {
  if (logMode.load() == 0 || !logOn.load()) return;
  std::string line = LogTimePrefix(UtcMsOfDay()) + text;
  LibraryLockGuard guard(LibraryLock());
  int err = AppendLine(line);
  if (err != 0) throw EInOutError(err);
}
