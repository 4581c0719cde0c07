#include "engine/signed_update.h"

#include <ctime>
#include <optional>
#include <utility>

#include "trust/ed25519.h"
#include "trust/signature_file.h"

namespace vellumtide {

SignedUpdate::SignedUpdate(std::string key, RequestPort& requests)
    : key_(std::move(key)), requests_(requests) {}

void SignedUpdate::StartSignatureRequest(const std::string& baseURL,
                                         const TTransferLimits& limits) {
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
  if (status == TRequestStatus::kDone) signatureText_ = std::move(body);
  return true;
}

std::string SignedUpdate::CheckSignedList(const std::string& listBytes,
                                          std::int32_t version) {
  signedFiles_.clear();
  acceptedSignature_.clear();
  if (!SignedUpdates()) return "";
  const std::optional<Ed25519PublicKey> key = ParsePublicKeyText(key_);
  if (!key) return "the updater's own public key is malformed";
  if (std::exchange(signatureTooLarge_, false)) {
    return std::string("the signature file ") + kSignatureFileName +
           " is too large";
  }
  SignedListCheck check = VerifySignedList(signatureText_, *key, listBytes,
                                           version, std::time(nullptr));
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
  if (!SignedUpdates()) return "";
  return SignedDigestRefusal(signedFiles_, name, digest);
}

}  // namespace vellumtide
