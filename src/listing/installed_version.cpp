#include "listing/installed_version.h"

#include <charconv>

#include "format/update_format.h"
#include "lib/platform_lib.h"
#include "listing/game_folder_file.h"

namespace vellumtide {

namespace {

constexpr std::string_view kMagic = "vellumtide-installed 1\nversion ";
// The magic, ten digits and the LF, with room to spare.
constexpr std::size_t kMaxRecordSize = 64;

}  // namespace

std::string InstalledVersionText(std::int32_t version) {
  return std::string(kMagic) + std::to_string(version) + "\n";
}

std::optional<std::int32_t> ParseInstalledVersion(std::string_view text) {
  if (!text.starts_with(kMagic) || !text.ends_with('\n')) return std::nullopt;
  const std::string_view digits =
      text.substr(kMagic.size(), text.size() - kMagic.size() - 1);
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') {
    return std::nullopt;
  }
  std::int32_t version = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return version;
}

TInstalledVersion ReadInstalledVersion(const std::string& gameFolder) {
  TInstalledVersion record;
  const TGameFolderRead read =
      ReadGameFolderFile(gameFolder, kInstalledVersionName, kMaxRecordSize);
  if (read.missing) return record;
  const std::string path = gameFolder + PathDelim + kInstalledVersionName;
  if (!read.refusal.empty()) {
    record.distrust = "the installed-version record " + path +
                      " is not trusted: " + read.refusal;
    return record;
  }
  const std::optional<std::int32_t> version =
      ParseInstalledVersion(read.content);
  if (!version) {
    record.distrust = "the installed-version record " + path +
                      " is not trusted: it is malformed";
    return record;
  }
  record.version = *version;
  return record;
}

std::string RollbackRefusal(std::int32_t version,
                            const std::string& gameFolder) {
  const TInstalledVersion record = ReadInstalledVersion(gameFolder);
  if (!record.distrust.empty()) return record.distrust;
  if (version >= record.version) return "";
  return "version " + std::to_string(version) +
         " is older than the installed version " +
         std::to_string(record.version);
}

}  // namespace vellumtide
