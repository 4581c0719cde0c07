/*
 * Reads this process's memory, descriptor and thread figures from /proc/self and from the
 * allocator.
 */
#include "support/process_usage.h"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vellumtide {

namespace {

// The number after "field:" in /proc/self/status, or -1.
double StatusValue(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Comparing the colon too keeps a field from matching a longer name that begins with it.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      // stod skips the leading blanks and stops before the unit.
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

double ProcStatusMiB(const char* field) {
  const double kib = StatusValue(field);
  // The file gives kB: 20480 becomes 20.
  return kib < 0 ? 0 : kib / 1024;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double HeapInUseMiB() {
  // mallinfo2 counts in size_t, so heaps above 2 GiB do not wrap.
  return static_cast<double>(mallinfo2().uordblks) / (1 << 20);
}

int OpenFdCount() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  // The listing's own descriptor is counted too.
  return count - 1;
}

int ThreadCount() { return static_cast<int>(StatusValue("Threads")); }

}  // namespace vellumtide
