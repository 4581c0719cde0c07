/*
 * Turns command-line arguments into calls that make a key, check a version or renew its signature,
 * and reports the result. Arguments are checked before the work starts, and success is printed
 * only after the call has returned, so a failure leaves by exception with no report. Verify and
 * resign share their argument parsing and both end in TellExpiries, which adds what the site's
 * current version needs said.
 */
#include "tools/publish/sign/signing_commands.h"

#include <climits>
#include <cstdint>

#include "tools/publish/sign/resign_version.h"
#include "tools/publish/sign/signature_expiry.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/sign/verify_version.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

struct SiteVersion {
  std::filesystem::path site;
  std::int32_t version = 0;
};

// What verify and resign both take: one SITE, --version N and --key.
SiteVersion SiteAndVersion(const ParsedArgs& a, const std::string& command) {
  if (a.positional.size() != 1) {
    throw UsageError(command + " needs exactly one SITE");
  }
  RequireOptions(a, command, {"--version", "--key"});
  // The upper bound of INT32_MAX means the cast keeps the number as typed.
  return {a.positional.front(),
          static_cast<std::int32_t>(ParseNumber(
              "--version", a.values.at("--version"), 1, INT32_MAX))};
}

}  // namespace

int KeygenCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("keygen takes no argument " + a.positional.front());
  }
  if (!a.has("--out")) throw UsageError("keygen needs --out");
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  // WriteSigningKey refuses a file that exists, so a second run cannot overwrite an earlier key.
  // The public key is printed only after the write succeeded, so no updater gets built for a key
  // that was not stored.
  WriteSigningKey(a.values.at("--out"), key);
  const std::string publicKey = PublicKeyText(key.publicKey());
  context.out
      << "Wrote the signing key to " << a.values.at("--out")
      << " (readable by its owner only; keep it secret and keep a copy)\n"
      << "Public key: " << publicKey << "\n"
      << "Build the updater with -DVELLUMTIDE_UPDATE_KEY=" << publicKey << "\n";
  return kExitOk;
}

int VerifyCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  const auto [site, version] = SiteAndVersion(a, "verify");
  // Here --key is the public key itself as text; for resign the same option names the file that
  // holds the secret.
  const auto key = ParsePublicKeyText(a.values.at("--key"));
  if (!key) throw UsageError("--key must be 64 lower-case hex digits");
  if (const std::string why = Ed25519PublicKeyRefusal(*key); !why.empty()) {
    throw UsageError("--key is not a usable Ed25519 public key: " + why);
  }
  // One reading of the clock serves both the check and the warnings, so a signature that runs out
  // in between is not reported both ways.
  const std::int64_t now = SecondsNow();
  const VerifiedVersion v = VerifyPublishedVersion(site, version, *key, now);
  context.out << "Version " << version << " verified: " << v.fileCount
              << " files, signed with key " << PublicKeyText(*key)
              << (v.expires ? ", expires " + FormatUtcTime(*v.expires)
                            : std::string(", no expiry"))
              << "\n";
  if (v.patches.count > 0) {
    context.out << "Patches verified: " << v.patches.count;
    // unapplied is a share of count, not an addition to it.
    if (v.patches.unapplied > 0) {
      context.out << ", " << v.patches.unapplied
                  << " of them from versions no longer in SITE, not applied";
    }
    context.out << "\n";
  }
  TellExpiries(context.out, context.err, site, version, v.expires, now);
  return kExitOk;
}

int ResignCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  const auto [site, version] = SiteAndVersion(a, "resign");
  // 0 is accepted and means no expiry; leaving the option out gives kDefaultExpiryDays instead.
  const std::int64_t days =
      a.has("--expires") ? ParseNumber("--expires", a.values.at("--expires"), 0,
                                       kMaxExpiryDays)
                         : kDefaultExpiryDays;
  const Ed25519KeyPair key = LoadSigningKey(a.values.at("--key"));
  const std::int64_t now = SecondsNow();
  // Counted from now, not from the old expiry: renewing for 30 days a signature that has 60 left
  // shortens it to 30.
  const std::optional<std::int64_t> expires = ExpiryAfterDays(days, now);
  ResignVersion(site, version, key, expires);
  context.out << "Renewed " << kSignatureFileName << " of version " << version
              << " with key " << PublicKeyText(key.publicKey())
              << (expires ? ", expires " + FormatUtcTime(*expires)
                          : std::string(", no expiry"))
              << "\n";
  // Renewing an older version leaves the current one's signature as it was, so the current one's
  // expiry is told as well.
  TellExpiries(context.out, context.err, site, version, expires, now);
  return kExitOk;
}

}  // namespace vellumtide::publish
