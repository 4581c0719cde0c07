/*
 * Takes a root of trust from key lists to a site in three separate runs that share nothing but the
 * root file. The first writes the statements unsigned, the second runs once for each signing key
 * and puts the signed text back in the same file, and the third hands the text to PublishRoot,
 * which checks it against the site's chain. Wrong arguments raise UsageError before anything is
 * written.
 */
#include "tools/publish/sign/root_commands.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/sign/root_site.h"
#include "tools/publish/sign/signing_key.h"
#include "tools/publish/site/site_file.h"
#include "trust/root_file.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace {

constexpr std::int64_t kDefaultRootDays = 365;
constexpr std::int64_t kMaxRootDays = 3650;

// "HEX,HEX,..." as keys, each a usable public key.
std::vector<Ed25519PublicKey> KeyList(const ParsedArgs& a,
                                      const std::string& option) {
  std::vector<Ed25519PublicKey> keys;
  const std::string& text = a.values.at(option);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // After the last comma, comma is npos and the count stays huge, so substr takes the rest of
    // the text.
    const std::string item = text.substr(start, comma - start);
    const auto key = ParsePublicKeyText(item);
    if (!key) {
      throw UsageError(option +
                       " takes public keys (64 lower-case hex "
                       "digits) separated by commas");
    }
    // Well-formed hex may still be refused as a key, so the message names the item that failed and
    // not just the option.
    if (const std::string why = Ed25519PublicKeyRefusal(*key); !why.empty()) {
      throw UsageError(option + ": " + item + " is not a usable key: " + why);
    }
    keys.push_back(*key);
    if (comma == std::string::npos) return keys;
    start = comma + 1;
  }
}

// ReadSiteFile's nullopt is taken as a file that is not there. Here that is an error, since it
// leaves nothing to sign or publish.
std::string ReadRoot(const std::string& file) {
  const std::optional<std::string> text = ReadSiteFile(file, kMaxRootFileSize);
  if (!text) throw EPublishError(file + " does not exist");
  return *text;
}

}  // namespace

int RootInitCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("root-init takes no argument " + a.positional.front());
  }
  RequireOptions(a, "root-init",
                 {"--out", "--threshold", "--root-keys", "--release-keys"});
  RootStatements s;
  // Without --version the root is number 1, the one number PublishRoot takes for a site that has
  // no root yet; a successor has to be given its own.
  s.version = a.has("--version")
                  ? static_cast<std::int32_t>(ParseNumber(
                        "--version", a.values.at("--version"), 1, INT32_MAX))
                  : 1;
  s.rootKeys = KeyList(a, "--root-keys");
  s.releaseKeys = KeyList(a, "--release-keys");
  // Read after the root keys because their count is the upper bound: with three keys listed, 1 to
  // 3 is accepted and 4 is refused.
  s.threshold = static_cast<std::size_t>(
      ParseNumber("--threshold", a.values.at("--threshold"), 1,
                  static_cast<std::int64_t>(s.rootKeys.size())));
  const std::int64_t days =
      a.has("--expires")
          ? ParseNumber("--expires", a.values.at("--expires"), 1, kMaxRootDays)
          : kDefaultRootDays;
  // Days become seconds on top of the current time: the default of 365 adds 31536000.
  s.expires = SecondsNow() + days * 24 * 3600;
  const std::string text = WriteRootStatements(s);
  ReplaceFile(a.values.at("--out"), text);
  context.out << "Wrote root " << s.version << " to " << a.values.at("--out")
              << " (unsigned; threshold " << s.threshold << " of "
              << s.rootKeys.size() << " root keys, " << s.releaseKeys.size()
              << " release keys, expires " << FormatUtcTime(s.expires) << ")\n";
  return kExitOk;
}

int RootSignCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() != 1) {
    throw UsageError("root-sign needs exactly one ROOTFILE");
  }
  RequireOptions(a, "root-sign", {"--key"});
  const std::string& file = a.positional.front();
  const Ed25519KeyPair key = LoadSigningKey(a.values.at("--key"));
  // A failure to load the key, read the root or sign it raises before ReplaceFile, so the file
  // then stays as it was.
  const std::string signed_ = AddRootSignature(ReadRoot(file), key);
  ReplaceFile(file, signed_);
  // Parsed again so that the report gives the signature count of the text as written.
  const RootFile root = *ParseRootFile(signed_).file;
  context.out << "Signed root " << root.statements.version << " in " << file
              << " with key " << PublicKeyText(key.publicKey()) << " ("
              << root.signatures.size() << " signatures)\n";
  return kExitOk;
}

int RootPublishCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (a.positional.size() != 2) {
    throw UsageError("root-publish needs SITE and ROOTFILE");
  }
  const std::string& site = a.positional[0];
  // PublishRoot names the file after the root's version; the number it returns rebuilds that path
  // for the report.
  const std::int32_t version = PublishRoot(site, ReadRoot(a.positional[1]));
  context.out << "Published root " << version << " as "
              << (RootFolder(site) / std::to_string(version)).string() << "\n";
  return kExitOk;
}

}  // namespace vellumtide::publish
