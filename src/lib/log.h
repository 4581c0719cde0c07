// The process-wide log: one plain-text file, each line opened, appended and
// closed at once under libraryLock. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

// Starts a new log in fileName (emptied), line 1 = the executable's
// modification time. Never raises; on failure logging stays off.
void UseLogFile(const std::string& fileName);
// 0 nothing, 1 forced lines only, 2+ everything; groups "1".."F" or "*".
void SetLogMode(std::uint8_t mode, const std::string& groups);
// An ordinary line. A write failure shows the error box; nothing is raised.
void LogMessage(const std::string& text, std::uint8_t group = 0);
// A line written whenever logging is on; a write failure raises EInOutError.
void ForceLogMessage(const std::string& text);
// ForceLogMessage for the paths that must go on when the log itself fails:
// a write failure is dropped.
void TryForceLogMessage(const std::string& text) noexcept;

// The 14-character "hh:mm:ss.zzz  " prefix for a UTC time of day in ms.
std::string LogTimePrefix(std::int64_t msOfDay);
// The current log file name (empty when logging is off).
std::string CurrentLogFileName();

}  // namespace vellumtide
