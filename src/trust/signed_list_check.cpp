/*
 * Checks a list against its signature file, then answers for single files from the digests found
 * there. VerifySignedList returns at the first failed test with a verdict, a reason and an empty
 * map; only when all tests pass does it fill the map. SignedContentRefusal and SignedDigestRefusal
 * look names up in such a map.
 */
#include "trust/signed_list_check.h"

namespace vellumtide {

namespace {

// Leaves the digests empty, so a lookup in a refused result finds no name covered.
SignedListCheck Refuse(SignedListVerdict verdict, std::string reason) {
  return {verdict, std::move(reason), {}};
}

}  // namespace

SignedListCheck VerifySignedList(std::string_view signatureText,
                                 const Ed25519PublicKey& key,
                                 std::string_view listBytes,
                                 std::int32_t version, std::int64_t now,
                                 SignatureKind kind) {
  if (signatureText.empty()) {
    return Refuse(SignedListVerdict::kMissing,
                  std::string("the signature file ") + kSignatureFileName +
                      " is missing");
  }
  SignatureFileParse parsed = ParseSignatureFile(signatureText);
  if (!parsed.file) {
    return Refuse(SignedListVerdict::kMalformed,
                  "the signature file is malformed: " + parsed.error);
  }
  const SignatureFile& file = *parsed.file;
  if (file.kind != kind) {
    return Refuse(SignedListVerdict::kOtherKind,
                  file.kind == SignatureKind::kPatchList
                      ? "it is a patch list's signature, not a file list's"
                      : "it is a file list's signature, not a patch list's");
  }
  // Compared before verifying, so that a file naming another key gets this reason and not that of
  // a bad signature.
  if (file.key != key) {
    return Refuse(SignedListVerdict::kOtherKey,
                  "the version is signed with another key (" +
                      PublicKeyText(file.key) + ")");
  }
  // The version, expiry and digests tested below count only because key signed them, so those
  // tests must stay after this one.
  if (!SignatureHolds(file, signatureText, key)) {
    return Refuse(SignedListVerdict::kBadSignature,
                  "the signature does not match the signature file");
  }
  if (file.list.version != version) {
    return Refuse(SignedListVerdict::kOtherVersion,
                  "the signature is for version " +
                      std::to_string(file.list.version) + ", not " +
                      std::to_string(version));
  }
  // The stated second is already too late: with an expiry of 1000, 999 passes and 1000 is refused.
  // Without an expiry this test is skipped.
  if (file.list.expires && now >= *file.list.expires) {
    return Refuse(SignedListVerdict::kExpired,
                  kExpiredReason + FormatUtcTime(*file.list.expires));
  }
  if (Sha256(listBytes.data(), listBytes.size()) != file.list.listSha256) {
    return Refuse(SignedListVerdict::kListDiffers,
                  "the file list differs from the signed one");
  }
  SignedListCheck check;
  check.verdict = SignedListVerdict::kOk;
  // The parser refuses repeated names, so no assignment here replaces an earlier digest.
  for (const SignedFile& f : file.list.files) check.files[f.name] = f.sha256;
  return check;
}

std::string SignedContentRefusal(const SignedFileDigests& files,
                                 const std::string& name, const void* data,
                                 std::size_t size) {
  return SignedDigestRefusal(files, name, Sha256(data, size));
}

std::string SignedDigestRefusal(const SignedFileDigests& files,
                                const std::string& name,
                                const Sha256Digest& digest) {
  // Names match byte for byte: another letter case, or "/" in place of "\", counts as not covered.
  const auto it = files.find(name);
  if (it == files.end()) return name + " is not covered by the signature";
  if (digest != it->second) return name + " differs from its signed content";
  return "";
}

}  // namespace vellumtide
