#include "tools/publish/sign/resign_version.h"

#include <limits>
#include <optional>
#include <string>

#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide::publish {

namespace {

// A time before any expiry: a lapsed signature is checked as it was when it
// still held.
constexpr std::int64_t kBeforeAnyExpiry =
    std::numeric_limits<std::int64_t>::min();

// The signature file of a list in folder renewed: what it stated, expiring
// at expires, signed with key. The old one must hold first. The patch list's
// is optional: nullopt when there is none.
std::optional<std::string> Renewed(const std::filesystem::path& folder,
                                   bool patchList, std::int32_t version,
                                   const Ed25519KeyPair& key,
                                   std::optional<std::int64_t> expires) {
  const char* listName = patchList ? kPatchListName : kFileListName;
  const char* signatureName =
      patchList ? kPatchSignatureName : kSignatureFileName;
  const std::size_t maxSize = patchList ? kMaxPatchListBytes : kMaxListBytes;
  const std::optional<std::string> signature =
      ReadSiteFile(folder / signatureName, kMaxSignatureFileSize);
  if (!signature && patchList) return std::nullopt;
  const std::string list =
      ReadSiteFile(folder / listName, maxSize).value_or("");
  // A patch list signed before patch-list signatures had a kind of their
  // own carries a file list's first line: renewed, it gets its own.
  const SignatureFileParse parsed = ParseSignatureFile(signature.value_or(""));
  const SignatureKind kind =
      patchList ? SignatureKind::kPatchList : SignatureKind::kFileList;
  const SignedListCheck check = VerifySignedList(
      signature.value_or(""), key.publicKey(), list, version, kBeforeAnyExpiry,
      patchList && parsed.file ? parsed.file->kind : kind);
  if (!check.ok()) {
    throw EPublishError(patchList
                            ? std::string(signatureName) + ": " + check.reason
                            : check.reason);
  }
  SignedList renewed = parsed.file->list;
  renewed.expires = expires;
  return WriteSignatureFile(renewed, key, kind);
}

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
  // Both are checked before either is replaced.
  const std::string list =
      Renewed(folder, false, version, key, expires).value_or("");
  const std::optional<std::string> patches =
      Renewed(folder, true, version, key, expires);
  if (patches) ReplaceFile(folder / kPatchSignatureName, *patches);
  ReplaceFile(folder / kSignatureFileName, list);
}

}  // namespace vellumtide::publish
