// The record, beside the game (kInstalledVersionName), of the newest signed
// version installed there. The updater and the installer refuse a signed
// version below it, so that nobody can pin players to an older release; the
// installer alone writes it (install_files.h's ReplaceGameFile), after a
// complete install of a signed version. Under a root of trust the record also
// names the release key that signed the version, and counts only while the
// newest root trusts that key: a root that drops a leaked key thereby lets
// the studio's next version in, whatever the leaked key pushed the record to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide {

// The record's bytes: "vellumtide-installed 1\nversion <N>\n", and with a
// key "key <64 lower-case hex digits>\n" after that.
std::string InstalledVersionText(std::int32_t version);
std::string InstalledVersionText(std::int32_t version,
                                 const std::string& keyText);
// The version of a record's bytes; nullopt for anything but those exact
// forms with a version of 1 to 2147483647 (no sign, no leading zero).
std::optional<std::int32_t> ParseInstalledVersion(std::string_view text);

struct TInstalledVersion {
  // The version recorded; 0 when there is no record (every signed version
  // is accepted then).
  std::int32_t version = 0;
  // The key the record names (64 lower-case hex digits); "" when none.
  std::string key;
  // "" when the record can be trusted or is missing; otherwise why it is
  // not, one line naming the file. No version is accepted then.
  std::string distrust;
};

// A record's bytes in either form; nullopt as ParseInstalledVersion.
std::optional<TInstalledVersion> ParseInstalledRecord(std::string_view text);

// Reads gameFolder's record with the ownership checks of ReadGameFolderFile.
TInstalledVersion ReadInstalledVersion(const std::string& gameFolder);

// "" when version may be installed in gameFolder; otherwise why not, as a
// phrase for "update refused: ...": "version N is older than the installed
// version M", or why the record is not trusted. With keyTrusted, a record
// that names a key for which it gives false sets no floor (one that names
// none still does).
using TKeyTrusted = std::function<bool(const std::string& keyText)>;
std::string RollbackRefusal(std::int32_t version, const std::string& gameFolder,
                            const TKeyTrusted& keyTrusted = {});

}  // namespace vellumtide
