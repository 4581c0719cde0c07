// The record, beside the game (kInstalledVersionName), of the newest signed
// version installed there. The updater and the installer refuse a signed
// version below it, so that nobody can pin players to an older release; the
// installer alone writes it (install_files.h's ReplaceGameFile), after a
// complete install of a signed version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide {

// The record's bytes: "vellumtide-installed 1\nversion <N>\n".
std::string InstalledVersionText(std::int32_t version);
// The version of a record's bytes; nullopt for anything but that exact
// form with a version of 1 to 2147483647 (no sign, no leading zero).
std::optional<std::int32_t> ParseInstalledVersion(std::string_view text);

struct TInstalledVersion {
  // The version recorded; 0 when there is no record (every signed version
  // is accepted then).
  std::int32_t version = 0;
  // "" when the record can be trusted or is missing; otherwise why it is
  // not, one line naming the file. No version is accepted then.
  std::string distrust;
};

// Reads gameFolder's record with the ownership checks of ReadGameFolderFile.
TInstalledVersion ReadInstalledVersion(const std::string& gameFolder);

// "" when version may be installed in gameFolder; otherwise why not, as a
// phrase for "update refused: ...": "version N is older than the installed
// version M", or why the record is not trusted.
std::string RollbackRefusal(std::int32_t version,
                            const std::string& gameFolder);

}  // namespace vellumtide
