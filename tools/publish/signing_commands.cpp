/*
 * Runs two commands of the tool: one makes a key pair and stores it, the other checks a published
 * version against a public key. Both test their arguments first and raise UsageError before doing
 * any work, then hand the work to the key or version functions and report to context.out. Failures
 * in that work leave as exceptions, so the success text and kExitOk are reached only when it
 * returned normally.
 */
#include "tools/publish/signing_commands.h"

#include <climits>
#include <cstdint>

#include "tools/publish/signing_key.h"
#include "tools/publish/verify_version.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

int KeygenCommand(const CommandContext& context) {
  const ParsedArgs& a = context.args;
  if (!a.positional.empty()) {
    throw UsageError("keygen takes no argument " + a.positional.front());
  }
  if (!a.has("--out")) throw UsageError("keygen needs --out");
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  // Stored before anything is printed: if this throws, no public key is announced for a secret
  // that was not kept.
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
  if (a.positional.size() != 1)
    throw UsageError("verify needs exactly one SITE");
  for (const char* required : {"--version", "--key"}) {
    if (!a.has(required)) {
      throw UsageError(std::string("verify needs ") + required);
    }
  }
  // ParseNumber is given 1 to INT32_MAX as its range, to keep the cast from changing the value.
  const auto version = static_cast<std::int32_t>(
      ParseNumber("--version", a.values.at("--version"), 1, INT32_MAX));
  const auto key = ParsePublicKeyText(a.values.at("--key"));
  if (!key) throw UsageError("--key must be 64 lower-case hex digits");
  const VerifiedVersion v =
      VerifyPublishedVersion(a.positional.front(), version, *key, SecondsNow());
  context.out << "Version " << version << " verified: " << v.fileCount
              << " files, signed with key " << PublicKeyText(*key)
              << (v.expires ? ", expires " + FormatUtcTime(*v.expires)
                            : std::string(", no expiry"))
              << "\n";
  return kExitOk;
}

}  // namespace vellumtide::publish
