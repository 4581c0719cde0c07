/*
 * Decides whether a list name can be published and, if not, says why. NameRefusal compares the
 * whole name with the installer's own files, then scans its bytes, then walks its folder parts.
 * The first rule broken gives the text returned, so the order of the tests decides which reason is
 * shown.
 */
#include "tools/publish/update_limits.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vellumtide::publish {

bool IsInstallerOwnFile(std::string_view name) {
  constexpr std::string_view kOwn[] = {kGameLogName, kRunLogName,
                                       kInstallerName};
  return std::any_of(std::begin(kOwn), std::end(kOwn), [&](auto own) {
    // The four-iterator form also compares lengths, so a longer name that merely begins with a
    // listed one is no match.
    return std::equal(name.begin(), name.end(), own.begin(), own.end(),
                      [](unsigned char a, unsigned char b) {
                        return std::tolower(a) == std::tolower(b);
                      });
  });
}

std::string NameRefusal(const std::string& name) {
  if (name.empty()) return "the name is empty";
  // Only this spelling of the installer lands beside the running one, as
  // ".NEW"; any other would be copied over it.
  if ((IsInstallerOwnFile(name) && name != kInstallerNameUpper) ||
      (IsDeletionMarker(name) && IsInstallerOwnFile(MarkedName(name)))) {
    return "the installer's own files (GameUpdate.log, updating.log, "
           "InstallUpdate.exe) are never replaced or deleted; a new installer "
           "is published as INSTALLUPDATE.EXE";
  }
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
  for (unsigned char c : name) {
    if (c == ';' || c == '\r' || c == '\n') {
      return "the name holds ';', CR or LF, which the file list cannot carry";
    }
    if (c < 0x20 || c == 0x7F || c == '?' || c == '#' || c == '%') {
      return "the name holds a control character, '?', '#' or '%', which the "
             "download URL cannot carry unencoded";
    }
    if (c == ':') return "the name holds ':', which the updater refuses";
    if (c == '/') return "the name holds '/'; folders are separated by '\\'";
  }
  if (name.front() == '\\') return "the name is absolute";
  std::size_t start = 0;
  // For a\b.txt the parts are a (start 0, end 1) and b.txt (start 2). A trailing backslash leaves
  // an empty last part, which is refused too.
  for (;;) {
    const std::size_t end = name.find('\\', start);
    const std::string_view part = std::string_view(name).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return "the name has an empty folder name";
    if (part == "..") return "the name has a '..' component";
    if (part.front() == '.') {
      return "the installer skips files and folders whose name begins with '.'";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace vellumtide::publish
