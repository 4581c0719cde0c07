// When the signatures of a site's versions expire, as pack, resign and verify
// tell it: an updater refuses a version from its expiry on, so the players
// of an unrenewed current version are stranded. Each of these commands
// warns from kExpiryWarningDays before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vellumtide::publish {

// A signature made without --expires expires this many days later.
inline constexpr std::int64_t kDefaultExpiryDays = 90;
inline constexpr std::int64_t kMaxExpiryDays = 36500;
inline constexpr std::int64_t kExpiryWarningDays = 14;

// The expiry of a signature made at now (seconds since 1970 UTC) that lasts
// days; nullopt for 0 days, a signature that never expires.
std::optional<std::int64_t> ExpiryAfterDays(std::int64_t days,
                                            std::int64_t now);

// The warning line (without the program's name or a line end) for version's
// signature in site that expires at expires, seen at now: how long is left
// or that it has expired, and how to renew it. "" when more than
// kExpiryWarningDays are left.
std::string ExpiryWarning(const std::filesystem::path& site,
                          std::int32_t version, std::int64_t expires,
                          std::int64_t now);

// What a command that handled another version says of the current one,
// the version site's getversion answers: a line for its report and a
// warning, "" each when there is nothing to say (no current version, the
// handled one is current, or it is unsigned). A signature file that cannot
// be read or is malformed is a warning too: the command's own work is done
// and stands. Never raises.
struct CurrentExpiry {
  std::string line;
  std::string warning;
};
CurrentExpiry CurrentVersionExpiry(const std::filesystem::path& site,
                                   std::int32_t handled, std::int64_t now);

// What pack, resign and verify say after handling version of site, whose
// signature expires at expires (nullopt: never, or unsigned): the current
// version's line to out, the warnings to err, each line behind the
// program's name.
void TellExpiries(std::ostream& out, std::ostream& err,
                  const std::filesystem::path& site, std::int32_t version,
                  std::optional<std::int64_t> expires, std::int64_t now);

}  // namespace vellumtide::publish
