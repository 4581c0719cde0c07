/*
 * Keeps the process-wide log: a mode, group flags and a file name shared by all threads. A message
 * first passes cheap atomic tests, then gets its time prefix, and is appended under the library
 * lock. UseLogFile has to succeed before any line is written, including the one SetLogMode forces.
 * Ordinary lines turn a write failure into an error box, while forced ones pass it to the caller.
 */
#include "lib/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>

#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/library.h"
#include "lib/library_internal.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

constexpr int kGroupCount = 30;
// The character at index g - 1 selects group g: '1' is group 1, 'A' group 10, 'F' group 15. Groups
// 16 to 30 have no character and are enabled only by "*".
constexpr char kGroupChars[] = "123456789ABCDEF";

// The mode, the group flags and logOn are read without the lock, as
// callers test them before building a line; the name itself only under
// LibraryLock().
std::atomic<std::uint8_t> logMode{2};
std::array<std::atomic<bool>, kGroupCount + 1> logGroups{};  // [0] unused
std::atomic<bool> logOn{false};
std::string logFileName;

// Caller holds LibraryLock(), so the name and logOn change together.
void SetFileName(const std::string& name) {
  logFileName = name;
  logOn.store(!name.empty());
}

// Appends line + CR LF to the current file without ever creating it.
// Raises EInOutError. Caller holds LibraryLock().
void AppendLine(const std::string& line) {
  // The caller tested logOn without the lock, so the log may have been switched off since.
  if (logFileName.empty()) return;
  AppendToFile(logFileName, line + "\r\n");
}

bool GroupEnabled(std::uint8_t group) {
  // Groups above 30 have no flag and are never written.
  return group <= kGroupCount && logGroups[group].load();
}

std::string ExecutableDateLine() {
  const std::optional<std::int64_t> modified =
      FileModifiedTime(OwnExecutablePath());
  return modified ? ShortDateTime(*modified) : std::string();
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
  // The remainder keeps the sign: -1 becomes 86399999, printed as 23:59:59.999.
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
    // Turns logging on before the file exists, but other threads' lines wait for the lock and so
    // land after the date line.
    SetFileName(fileName);
    const std::string line = ExecutableDateLine() + "\r\n";
    SaveFile(fileName, line.data(), static_cast<std::int32_t>(line.size()));
  } catch (...) {
    SetFileName({});
  }
}

void SetLogMode(std::uint8_t mode, const std::string& groups) {
  logMode.store(mode);
  // Comes after the mode is stored, so mode 0 suppresses this line too. A write failure leaves
  // here as an exception, before any group flag changes.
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
  // Group 0 needs no flag, only mode 2 or above and an open log.
  if (logMode.load() < 2 || (group > 0 && !GroupEnabled(group)) ||
      !logOn.load()) {
    return;
  }
  std::string line = LogTimePrefix(UtcMsOfDay());
  if (group > 0) line.append("[").append(std::to_string(group)).append("] ");
  line += text;
  std::optional<std::string> error;
  {
    LibraryLockGuard guard(LibraryLock());
    try {
      AppendLine(line);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Shown outside the lock so that other threads keep logging meanwhile.
  if (error) ErrorMessage(*error);
}

void ForceLogMessage(const std::string& text) {
  if (logMode.load() == 0 || !logOn.load()) return;
  std::string line = LogTimePrefix(UtcMsOfDay()) + text;
  LibraryLockGuard guard(LibraryLock());
  AppendLine(line);
}

void TryForceLogMessage(const std::string& text) noexcept {
  // An exception escaping a noexcept function would end the program.
  try {
    ForceLogMessage(text);
  } catch (...) {
  }
}

}  // namespace vellumtide
