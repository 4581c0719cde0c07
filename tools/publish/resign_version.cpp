/*
 * Gives a published version's signature a new expiry while its file list stays as it is.
 * ResignVersion reads the list and the signature, checks them against the public half of the key
 * it was given, and only then writes the signature file anew with that key. The check has to come
 * first: otherwise a list that no longer matches its signature would be signed again.
 */
#include "tools/publish/resign_version.h"

#include <limits>
#include <string>

#include "tools/publish/publish_error.h"
#include "tools/publish/replace_file.h"
#include "tools/publish/site_file.h"
#include "tools/publish/site_layout.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide::publish {

namespace {

// A time before any expiry: a lapsed signature is checked as it was when it
// still held.
constexpr std::int64_t kBeforeAnyExpiry =
    std::numeric_limits<std::int64_t>::min();

}  // namespace

void ResignVersion(const std::filesystem::path& site, std::int32_t version,
                   const Ed25519KeyPair& key,
                   std::optional<std::int64_t> expires) {
  const std::filesystem::path folder = VersionFolder(site, version);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw EPublishError("version " + std::to_string(version) +
                        " is not published in " + site.string());
  }
  const std::string list =
      ReadSiteFile(folder / kFileListName, kMaxListBytes).value_or("");
  const std::filesystem::path signatureFile = folder / kSignatureFileName;
  const std::string signature =
      ReadSiteFile(signatureFile, kMaxSignatureFileSize).value_or("");
  const SignedListCheck check = VerifySignedList(
      signature, key.publicKey(), list, version, kBeforeAnyExpiry);
  if (!check.ok()) throw EPublishError(check.reason);
  SignedList renewed = ParseSignatureFile(signature).file->list;
  // Only the expiry differs from the old content. No value for expires replaces the old expiry
  // too; it does not mean keeping it.
  renewed.expires = expires;
  ReplaceFile(signatureFile, WriteSignatureFile(renewed, key));
}

}  // namespace vellumtide::publish
