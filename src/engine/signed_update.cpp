/*
 * Ties a downloaded file list to its signature. StartSignatureRequest fetches the signature file,
 * SignatureReceived polls for it, CheckSignedList verifies it over the list's bytes, and the
 * SignedDownloadRefusal calls compare downloads with the digests that check left in signedFiles_.
 * The calls belong in this order, since each step reads what the one before stored. With neither
 * key nor root, SignedUpdate requests and refuses nothing.
 */
#include "engine/signed_update.h"

#include <ctime>
#include <optional>
#include <utility>

#include "trust/ed25519.h"
#include "trust/signature_file.h"

namespace vellumtide {

SignedListCheck VerifyReleaseSignature(std::string_view signatureText,
                                       const std::string& key,
                                       const RootWalk& roots,
                                       std::string_view listBytes,
                                       std::int32_t version,
                                       SignatureKind kind) {
  const std::int64_t now = std::time(nullptr);
  // A rooted updater does not fall back to key: without a walked chain the list is refused, even
  // if key would parse.
  if (roots.Rooted()) {
    if (const RootChain* chain = roots.chain()) {
      return VerifySignedListUnderRoot(signatureText, *chain, listBytes,
                                       version, now, kind);
    }
    return {SignedListVerdict::kOtherKey, "no root of trust was walked", {}};
  }
  const std::optional<Ed25519PublicKey> parsed = ParsePublicKeyText(key);
  if (!parsed) {
    return {SignedListVerdict::kOtherKey,
            "the updater's own public key is malformed",
            {}};
  }
  return VerifySignedList(signatureText, *parsed, listBytes, version, now,
                          kind);
}

SignedUpdate::SignedUpdate(std::string key, const RootWalk& roots,
                           RequestPort& requests)
    : key_(std::move(key)), roots_(roots), requests_(requests) {}

void SignedUpdate::StartSignatureRequest(const std::string& baseURL,
                                         const TTransferLimits& limits) {
  // Cleared ahead of the early return, so digests of an earlier version cannot vouch for downloads
  // of this one.
  signatureText_.clear();
  signatureTooLarge_ = false;
  signedFiles_.clear();
  acceptedSignature_.clear();
  if (!SignedUpdates()) return;
  signatureRequest_ = StartGet(requests_, baseURL + kSignatureFileName, limits);
}

bool SignedUpdate::SignatureReceived() {
  if (!signatureRequest_.pending()) return true;
  std::string body;
  bool tooLarge = false;
  const TRequestStatus status = signatureRequest_.Poll(body, &tooLarge);
  if (!IsFinal(status)) return false;
  signatureTooLarge_ = tooLarge;
  // A failed request also ends in true; the text stays empty and CheckSignedList deals with it.
  if (status == TRequestStatus::kDone) signatureText_ = std::move(body);
  return true;
}

std::string SignedUpdate::CheckSignedList(const std::string& listBytes,
                                          std::int32_t version) {
  // Emptied first, so that a refusal below leaves neither digests nor an accepted signature from
  // an earlier check.
  signedFiles_.clear();
  acceptedSignature_.clear();
  if (!SignedUpdates()) return "";
  // Answered before verification, to name the size as the reason; the exchange resets the flag for
  // later checks.
  if (std::exchange(signatureTooLarge_, false)) {
    return std::string("the signature file ") + kSignatureFileName +
           " is too large";
  }
  SignedListCheck check =
      VerifyReleaseSignature(signatureText_, key_, roots_, listBytes, version,
                             SignatureKind::kFileList);
  // Taken only after the verification has read it, so one fetched signature serves one check.
  std::string received = std::exchange(signatureText_, {});
  if (!check.ok()) return check.reason;
  signedFiles_ = std::move(check.files);
  acceptedSignature_ = std::move(received);
  return "";
}

std::string SignedUpdate::SignedDownloadRefusal(const std::string& name,
                                                const void* data,
                                                std::size_t size) const {
  if (!SignedUpdates()) return "";
  return SignedContentRefusal(signedFiles_, name, data, size);
}

std::string SignedUpdate::SignedDownloadRefusal(
    const std::string& name, const Sha256Digest& digest) const {
  // Takes a finished digest, so content hashed while it streamed need not be held in memory.
  if (!SignedUpdates()) return "";
  return SignedDigestRefusal(signedFiles_, name, digest);
}

}  // namespace vellumtide
