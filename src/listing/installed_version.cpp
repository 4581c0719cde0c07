/*
 * Writes, parses and applies the text record that sets the lowest version a game folder accepts.
 * RollbackRefusal calls ReadInstalledVersion, which reads the file under a size limit and passes
 * its bytes to ParseInstalledRecord. A missing file leaves version 0, which sets no floor, while
 * an unreadable or malformed one fills distrust and so blocks every version. The writer and the
 * parser share kMagic and kKeyField, so a change to either changes both.
 */
#include "listing/installed_version.h"

#include <charconv>

#include "format/update_format.h"
#include "lib/platform_lib.h"
#include "listing/game_folder_file.h"

namespace vellumtide {

namespace {

constexpr std::string_view kMagic = "vellumtide-installed 1\nversion ";
constexpr std::string_view kKeyField = "key ";
constexpr std::size_t kKeyDigits = 64;

bool IsKeyText(std::string_view text) {
  if (text.size() != kKeyDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// The magic, ten digits, the key line and the LFs, with room to spare.
constexpr std::size_t kMaxRecordSize = 128;

}  // namespace

std::string InstalledVersionText(std::int32_t version) {
  return std::string(kMagic) + std::to_string(version) + "\n";
}

std::string InstalledVersionText(std::int32_t version,
                                 const std::string& keyText) {
  return InstalledVersionText(version) + std::string(kKeyField) + keyText +
         "\n";
}

std::optional<std::int32_t> ParseInstalledVersion(std::string_view text) {
  const std::optional<TInstalledVersion> record = ParseInstalledRecord(text);
  if (!record) return std::nullopt;
  return record->version;
}

std::optional<TInstalledVersion> ParseInstalledRecord(std::string_view text) {
  if (!text.starts_with(kMagic) || !text.ends_with('\n')) return std::nullopt;
  // The search starts past the magic, which has an LF of its own. It cannot fail: the magic ends
  // in a blank, so the final LF checked above lies after it.
  const std::size_t versionEnd = text.find('\n', kMagic.size());
  TInstalledVersion record;
  if (versionEnd + 1 != text.size()) {
    const std::string_view keyLine = text.substr(versionEnd + 1);
    if (!keyLine.starts_with(kKeyField)) return std::nullopt;
    // The last 1 drops the final LF. Any further LF stays in key and fails IsKeyText, so a third
    // line is refused.
    const std::string_view key =
        keyLine.substr(kKeyField.size(), keyLine.size() - kKeyField.size() - 1);
    if (!IsKeyText(key)) return std::nullopt;
    record.key = key;
  }
  const std::string_view digits =
      text.substr(kMagic.size(), versionEnd - kMagic.size());
  // Rules out "0", "007" and "-5" together; from_chars alone would take all three.
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') {
    return std::nullopt;
  }
  std::int32_t version = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // "2147483648" fails with a range error, and "12x" because the parse stops at the x.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  record.version = version;
  return record;
}

TInstalledVersion ReadInstalledVersion(const std::string& gameFolder) {
  TInstalledVersion record;
  const TGameFolderRead read =
      ReadGameFolderFile(gameFolder, kInstalledVersionName, kMaxRecordSize);
  // Has to come before the test of refusal, which is set for a missing file too.
  if (read.missing) return record;
  const std::string path = gameFolder + PathDelim + kInstalledVersionName;
  if (!read.refusal.empty()) {
    record.distrust = "the installed-version record " + path +
                      " is not trusted: " + read.refusal;
    return record;
  }
  std::optional<TInstalledVersion> parsed = ParseInstalledRecord(read.content);
  if (!parsed) {
    record.distrust = "the installed-version record " + path +
                      " is not trusted: it is malformed";
    return record;
  }
  return *parsed;
}

std::string RollbackRefusal(std::int32_t version, const std::string& gameFolder,
                            const TKeyTrusted& keyTrusted) {
  const TInstalledVersion record = ReadInstalledVersion(gameFolder);
  // Must precede the comparison: a distrusted record still has version 0, which would let
  // everything in.
  if (!record.distrust.empty()) return record.distrust;
  // An equal version passes, so the installed version can be installed again.
  if (version >= record.version) return "";
  if (keyTrusted && !record.key.empty() && !keyTrusted(record.key)) return "";
  return "version " + std::to_string(version) +
         " is older than the installed version " +
         std::to_string(record.version);
}

}  // namespace vellumtide
