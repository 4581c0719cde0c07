/*
 * Works out how long signatures last and words the warnings about them. TellExpiries drives the
 * rest: it warns about the version just handled from the expiry it is given, then has
 * CurrentVersionExpiry read the site's version answer and that version's signature file. Both
 * warnings come from ExpiryWarning, so they share one limit and one wording. The caller passes now
 * in, which keeps the messages of one run in step.
 */
#include "tools/publish/sign/signature_expiry.h"

#include <climits>

#include "tools/publish/common/command_line.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

constexpr std::int64_t kDay = 86400;
// getversion holds "N;" and perhaps more; a few bytes are plenty.
constexpr std::size_t kMaxVersionAnswer = 4096;

// The leading "N;" of a version answer.
std::optional<std::int32_t> AnsweredVersion(const std::string& answer) {
  const std::size_t end = answer.find(';');
  // INT32_MAX has ten digits, so a longer number is refused unread, and ten digits cannot overflow
  // the 64-bit sum. "12;rest" gives 12, while ";" and a bare "12" give nothing.
  if (end == std::string::npos || end == 0 || end > 10) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    value = value * 10 + (answer[i] - '0');
  }
  // Ten digits can still be too large: 2147483648 passes the length test and is refused here, as
  // is 0.
  if (value < 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string RenewCommand(const std::filesystem::path& site,
                         std::int32_t version) {
  // KEYFILE stays a word for the user to fill in, since the key's place is not known here.
  return "\"vellumtide-publish resign " + site.string() + " --version " +
         std::to_string(version) + " --key KEYFILE\"";
}

}  // namespace

std::optional<std::int64_t> ExpiryAfterDays(std::int64_t days,
                                            std::int64_t now) {
  if (days == 0) return std::nullopt;
  // Needs 64 bits: kMaxExpiryDays gives 36500 * 86400 = 3153600000 seconds, more than a signed
  // 32-bit number holds.
  return now + days * kDay;
}

std::string ExpiryWarning(const std::filesystem::path& site,
                          std::int32_t version, std::int64_t expires,
                          std::int64_t now) {
  const std::string what =
      "the signature of version " + std::to_string(version);
  const std::string at = FormatUtcTime(expires);
  // The second of expiry itself already counts as expired.
  if (now >= expires) {
    return "warning: " + what + " expired at " + at +
           "; updaters refuse the version until it is renewed with " +
           RenewCommand(site, version);
  }
  // Whole days, rounded down: 14 days less one second counts as 13 and warns, while exactly 14
  // days gives no warning. Below one day the result is 0, which has its own wording.
  const std::int64_t days = (expires - now) / kDay;
  if (days >= kExpiryWarningDays) return "";
  const std::string left = days == 0   ? "less than a day"
                           : days == 1 ? "1 day"
                                       : std::to_string(days) + " days";
  return "warning: " + what + " expires in " + left + ", at " + at +
         "; updaters refuse the version from then on unless it is renewed "
         "with " +
         RenewCommand(site, version);
}

CurrentExpiry CurrentVersionExpiry(const std::filesystem::path& site,
                                   std::int32_t handled, std::int64_t now) {
  CurrentExpiry note;
  try {
    const std::optional<std::string> answer =
        ReadSiteFile(site / kVersionFileName, kMaxVersionAnswer);
    const std::optional<std::int32_t> current =
        answer ? AnsweredVersion(*answer) : std::nullopt;
    // The handled version is left out because TellExpiries has already dealt with it, using the
    // expiry it was given.
    if (!current || *current == handled) return note;
    const std::optional<std::string> text =
        ReadSiteFile(VersionFolder(site, *current) / kSignatureFileName,
                     kMaxSignatureFileSize);
    // Without a signature file the version is unsigned and has no expiry to tell.
    if (!text) return note;
    const SignatureFileParse parsed = ParseSignatureFile(*text);
    if (!parsed.file) {
      note.warning = "warning: cannot tell when the signature of version " +
                     std::to_string(*current) +
                     ", the current one, expires: the signature file is "
                     "malformed: " +
                     parsed.error;
      return note;
    }
    const std::optional<std::int64_t> expires = parsed.file->list.expires;
    note.line = "Current version " + std::to_string(*current) + ": " +
                (expires ? "its signature expires " + FormatUtcTime(*expires)
                         : std::string("its signature has no expiry"));
    // The line stands whether or not a warning is due; for an expired signature both are set.
    if (expires) note.warning = ExpiryWarning(site, *current, *expires, now);
  } catch (const EPublishError& e) {
    note.warning = std::string(
                       "warning: cannot tell when the current "
                       "version's signature expires: ") +
                   e.what();
  }
  return note;
}

void TellExpiries(std::ostream& out, std::ostream& err,
                  const std::filesystem::path& site, std::int32_t version,
                  std::optional<std::int64_t> expires, std::int64_t now) {
  const auto warn = [&err](const std::string& warning) {
    if (!warning.empty()) err << kProgramName << ": " << warning << "\n";
  };
  // The handled version comes first. If it is also the current one, CurrentVersionExpiry returns
  // two empty texts and nothing is said twice.
  if (expires) warn(ExpiryWarning(site, version, *expires, now));
  const CurrentExpiry current = CurrentVersionExpiry(site, version, now);
  if (!current.line.empty()) out << current.line << "\n";
  warn(current.warning);
}

}  // namespace vellumtide::publish
