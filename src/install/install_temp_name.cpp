/*
 * Writes and parses temporary file names; parsing answers 0 unless prefix, two numbers and suffix
 * all fit.
 */
#include "install/install_temp_name.h"

#include <charconv>

namespace vellumtide {

namespace {

constexpr char kPrefix[] = ".vt-install-";
constexpr char kSuffix[] = ".tmp";

}  // namespace

std::string InstallTempFileName(std::uint32_t processId, unsigned n) {
  return kPrefix + std::to_string(processId) + "-" + std::to_string(n) +
         kSuffix;
}

std::uint32_t InstallTempFileOwner(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1;
  const std::size_t suffix = sizeof kSuffix - 1;
  // The length test keeps prefix and suffix from overlapping, so the pointers below stay inside
  // the name.
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return 0;
  }
  const char* const last = name.data() + name.size() - suffix;
  std::uint32_t pid = 0;
  const auto [dash, error] = std::from_chars(name.data() + prefix, last, pid);
  if (error != std::errc() || dash == last || *dash != '-') return 0;
  unsigned counter = 0;
  // The counter must end right at the suffix: ".vt-install-12-3.tmp" gives 12, but
  // ".vt-install-12-3x.tmp" gives 0.
  const auto [end, error2] = std::from_chars(dash + 1, last, counter);
  return error2 == std::errc() && end == last ? pid : 0;
}

}  // namespace vellumtide
