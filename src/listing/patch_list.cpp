/*
 * Turns a patch list into text and back, and works out where a patch file lies. ParsePatchList
 * cuts the text into lines, reads the magic and the version from the first two, and gives each
 * later line to ParsePatchLine, which needs that version to bound the earlier one. The first error
 * ends the parse with its line number, so a caller gets a complete list or none. FormatPatchList
 * writes the fields in the order ParsePatchLine takes them, so the two must change together.
 */
#include "listing/patch_list.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "format/update_format.h"
#include "listing/list_entries.h"

namespace vellumtide {

namespace {

constexpr std::size_t kMd5Hex = 32;
constexpr std::size_t kSha256Hex = 64;

// Decimal without sign or leading zero, within [low, high].
bool ParseNumber(std::string_view text, std::int64_t low, std::int64_t high,
                 std::int64_t& value) {
  // from_chars accepts a minus sign and leading zeros, so both are refused here first; a lone "0"
  // is allowed.
  if (text.empty() || text[0] < '0' || text[0] > '9' ||
      (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and overflow fail as well as a value out of range. The value may have been
  // written even when the result is false.
  return error == std::errc() && end == text.data() + text.size() &&
         value >= low && value <= high;
}

bool IsLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Splits off the text before the next blank; false when there is none.
bool NextField(std::string_view& rest, std::string_view& field) {
  // Two blanks in a row yield an empty field, which the number and digest checks then refuse.
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  field = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  return true;
}

std::string ParsePatchLine(std::string_view line, std::int32_t version,
                           PatchEntry& entry) {
  constexpr std::string_view kPrefix = "patch ";
  if (!line.starts_with(kPrefix)) return "not a patch line";
  std::string_view rest = line.substr(kPrefix.size());
  std::string_view f[8];
  // Exactly eight fields are split off, so whatever is left is the name, which may itself contain
  // blanks.
  for (std::string_view& field : f) {
    if (!NextField(rest, field)) return "too few fields";
  }
  std::int64_t from = 0;
  // The version line guarantees at least 2, so this range is never empty. For version 5 it admits
  // 1 to 4.
  if (!ParseNumber(f[0], 1, version - 1, from)) return "bad earlier version";
  entry.fromVersion = static_cast<std::int32_t>(from);
  const std::int64_t maxSize = kUnpackedLimit - 1;
  if (!ParseNumber(f[1], 0, maxSize, entry.sourceSize)) {
    return "bad source size";
  }
  if (!IsLowerHex(f[2], kMd5Hex)) return "bad source MD5";
  if (!IsLowerHex(f[3], kSha256Hex)) return "bad source SHA-256";
  // The result size is read ahead of its turn because it sets the upper bound for the patch size
  // in f[4].
  if (!ParseNumber(f[6], 0, maxSize, entry.resultSize)) {
    return "bad result size";
  }
  if (!ParseNumber(f[4], 1, MaxPackedSize(entry.resultSize), entry.patchSize)) {
    return "bad patch size";
  }
  if (!IsLowerHex(f[5], kSha256Hex)) return "bad patch SHA-256";
  if (!IsLowerHex(f[7], kSha256Hex)) return "bad result SHA-256";
  entry.sourceMd5 = f[2];
  entry.sourceSha256 = f[3];
  entry.patchSha256 = f[5];
  entry.resultSha256 = f[7];
  entry.name = rest;
  // NameStaysInside does not look for a CR, so it is searched for here. An LF cannot occur, as the
  // line was cut at one.
  if (entry.name.empty() || !NameStaysInside(entry.name) ||
      entry.name.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
    return "bad name";
  }
  return "";
}

}  // namespace

// Nothing is checked here: a list that breaks the parser's rules, such as one without patches,
// gives text that ParsePatchList refuses.
std::string FormatPatchList(const PatchList& list) {
  std::string text = std::string(kPatchListMagic) + "\nversion " +
                     std::to_string(list.version) + "\n";
  for (const PatchEntry& p : list.patches) {
    text += "patch " + std::to_string(p.fromVersion) + " " +
            std::to_string(p.sourceSize) + " " + p.sourceMd5 + " " +
            p.sourceSha256 + " " + std::to_string(p.patchSize) + " " +
            p.patchSha256 + " " + std::to_string(p.resultSize) + " " +
            p.resultSha256 + " " + p.name + "\n";
  }
  return text;
}

PatchListParse ParsePatchList(std::string_view text) {
  PatchListParse out;
  if (text.size() > static_cast<std::size_t>(kMaxPatchListBytes)) {
    out.error = "the patch list is too large";
    return out;
  }
  PatchList list;
  // Holds each name with its earlier version: one file may have patches from versions 3 and 4, but
  // not two from version 3.
  std::set<std::pair<std::string, std::int32_t>> seen;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    // The last line needs its LF too, so a text cut off in the middle of a line is refused.
    if (end == std::string_view::npos) {
      out.error = "line " + std::to_string(number) + ": no line end";
      return out;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string error;
    if (number == 1) {
      if (line != kPatchListMagic) error = "not a patch list";
    } else if (number == 2) {
      std::int64_t version = 0;
      if (!line.starts_with("version ") ||
          !ParseNumber(line.substr(8), 2, INT32_MAX, version)) {
        error = "bad version";
      }
      // After a bad version this stores a value of no use, but the error check below returns
      // before the list is handed out.
      list.version = static_cast<std::int32_t>(version);
    } else if (list.patches.size() >=
               static_cast<std::size_t>(kMaxPatchEntries)) {
      error = "too many patches";
    } else {
      PatchEntry entry;
      error = ParsePatchLine(line, list.version, entry);
      if (error.empty() &&
          !seen.emplace(entry.name, entry.fromVersion).second) {
        error = "a second patch of the same file from the same version";
      }
      if (error.empty()) list.patches.push_back(std::move(entry));
    }
    if (!error.empty()) {
      out.error = "line " + std::to_string(number) + ": " + error;
      return out;
    }
  }
  // Empty text and a lone magic line count as cut short; with the version line present, only the
  // patches are lacking.
  if (list.patches.empty()) {
    out.error = number < 2 ? "the patch list is cut short" : "no patches";
    return out;
  }
  out.list = std::move(list);
  return out;
}

std::string PatchFileRelativePath(const std::string& listName,
                                  std::int32_t from) {
  std::string path = listName;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path + kPatchNameInfix + std::to_string(from);
}

}  // namespace vellumtide
