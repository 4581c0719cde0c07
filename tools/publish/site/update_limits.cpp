/*
 * Decides whether names can be published, before a Windows machine has to cope with them.
 * NameRefusal judges one name by itself, CaseCollisionRefusal a whole set for names that Windows
 * would merge; both answer with the reason as text, or "" for no objection, and neither touches
 * the disk. The collision and device tests fold ASCII letters only, so the other bytes of a UTF-8
 * name are compared as they are.
 */
#include "tools/publish/site/update_limits.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

namespace vellumtide::publish {

namespace {

char FoldCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Folded(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
  return folded;
}

// Windows opens a device for these, whatever the extension.
bool IsDeviceName(std::string_view part) {
  // "Con .txt" is cut at the first dot to "Con ", then to "Con", and matches as "con".
  std::string_view base = part.substr(0, part.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string folded = Folded(base);
  if (folded == "con" || folded == "prn" || folded == "aux" ||
      folded == "nul") {
    return true;
  }
  if (!folded.starts_with("com") && !folded.starts_with("lpt")) return false;
  // Both prefixes are three characters long. The view points into folded, which has to outlive it.
  const std::string_view number = std::string_view(folded).substr(3);
  // A digit 1 to 9, or a superscript 1, 2 or 3 in UTF-8.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool IsInstallerOwnFile(std::string_view name) {
  constexpr std::string_view kOwn[] = {kGameLogName, kRunLogName,
                                       kInstallerName, kInstalledVersionName};
  return std::any_of(std::begin(kOwn), std::end(kOwn), [&](auto own) {
    // The form of equal with both ends also compares lengths, so a mere prefix does not match.
    return std::equal(name.begin(), name.end(), own.begin(), own.end(),
                      [](unsigned char a, unsigned char b) {
                        // tolower is undefined for most negative values, hence the unsigned char
                        // parameters.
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
    return std::string(
               "the installer's own files (GameUpdate.log, "
               "updating.log, InstallUpdate.exe, ") +
           kInstalledVersionName +
           ") are never replaced or deleted; a new installer is published as "
           "INSTALLUPDATE.EXE";
  }
  // Unsigned, so that bytes of 0x80 and up in a UTF-8 name do not count as below 0x20.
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
  if (name.size() > kMaxPublishedNameSize) {
    return "the name is " + std::to_string(name.size()) +
           " bytes; a Windows path holds 259 characters, with the game or "
           "staging folder in front, so names of at most " +
           std::to_string(kMaxPublishedNameSize) + " bytes are published";
  }
  // Walks the parts between backslashes, the last one included. A name that ends in a backslash
  // leaves an empty last part and is refused.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('\\', start);
    const std::string_view part = std::string_view(name).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return "the name has an empty folder name";
    // Tested before the leading dot, which would match as well and give a less exact reason.
    if (part == "..") return "the name has a '..' component";
    if (part.front() == '.') {
      return "the installer skips files and folders whose name begins with '.'";
    }
    if (part.back() == '.' || part.back() == ' ') {
      return "the name has a part that ends in '.' or a blank, which Windows "
             "drops";
    }
    if (IsDeviceName(part)) {
      return "the name has a part that Windows keeps for a device (CON, PRN, "
             "AUX, NUL, COM1-9, LPT1-9, with any extension)";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::string CaseCollisionRefusal(const std::vector<std::string>& names) {
  std::map<std::string, std::string> files;    // folded -> as given
  std::map<std::string, std::string> folders;  // folded -> as first given
  for (const std::string& name : names) {
    const std::string_view file =
        IsDeletionMarker(name) ? MarkedName(name) : std::string_view(name);
    for (std::size_t sep = file.find('\\'); sep != std::string_view::npos;
         sep = file.find('\\', sep + 1)) {
      // "a\b\c.dat" enters "a" and "a\b"; emplace keeps the spelling that came first.
      folders.emplace(Folded(file.substr(0, sep)), file.substr(0, sep));
    }
    // A marker is entered under the name it deletes, so deleting and publishing one file in the
    // same set collide, as does a name given twice. The value keeps the name as given, for the
    // message.
    const auto [it, added] = files.emplace(Folded(file), name);
    if (!added) {
      return "cannot publish " + name + ": it and " + it->second +
             " name one file on Windows, which ignores letter case";
    }
  }
  // This needs a second pass, because the folder may come from a name later in the list than the
  // file: "Data" first, then "data\x.dat".
  for (const auto& [folded, name] : files) {
    const auto folder = folders.find(folded);
    if (folder != folders.end()) {
      return "cannot publish " + name +
             ": on Windows, which ignores letter "
             "case, it is the folder " +
             folder->second;
    }
  }
  return "";
}

}  // namespace vellumtide::publish
