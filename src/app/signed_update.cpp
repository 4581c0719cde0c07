/*
 * Fetches the signature of an update's file list, checks the list against it and keeps the digests
 * that downloads are compared with. A run calls StartSignatureRequest, polls SignatureReceived
 * until it returns true, then calls CheckSignedList and, for downloaded content,
 * SignedDownloadRefusal. While UpdateKey is empty, these steps pass at once and nothing is
 * verified.
 */
#include "app/signed_update.h"

#include <ctime>
#include <optional>

#include "app/request_limits.h"
#include "app/update_state.h"
#include "net/http_requests.h"
#include "trust/ed25519.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide {

std::int32_t signatureRequest = 0;

namespace {

std::string signatureText;
// Filled only by a list whose signature held; a refused or unchecked list
// leaves it empty, so no download can pass.
SignedFileDigests signedFiles;

}  // namespace

bool SignedUpdates() { return !UpdateKey.empty(); }

void StartSignatureRequest() {
  signatureText.clear();
  signedFiles.clear();
  if (!SignedUpdates()) return;
  // Bounded in time as the list is, and in size by the format's own limit.
  TTransferLimits limits = FileListLimits;
  limits.maxBody = static_cast<std::int64_t>(kMaxSignatureFileSize);
  // Needs baseURL set for this version. The previous id is overwritten, so a caller must first
  // take over a request that is still pending.
  signatureRequest = HTTPRequest(baseURL + kSignatureFileName, "", "", 0,
                                 kContentText, limits);
}

bool SignatureReceived() {
  if (signatureRequest == 0) return true;
  std::string body;
  const std::int32_t status = GetRequestResult(signatureRequest, body);
  // A failed request ends the wait as well: signatureText stays cleared, and the verdict is left
  // to CheckSignedList.
  if (status != kRequestFailed && status != kRequestDone) return false;
  signatureRequest = 0;
  if (status == kRequestDone) signatureText = std::move(body);
  return true;
}

std::string CheckSignedList(const std::string& listBytes,
                            std::int32_t version) {
  // Digests of an earlier list go first, so every refusal below leaves none behind.
  signedFiles.clear();
  if (!SignedUpdates()) return "";
  const std::optional<Ed25519PublicKey> key = ParsePublicKeyText(UpdateKey);
  if (!key) return "the updater's own public key is malformed";
  SignedListCheck check = VerifySignedList(signatureText, *key, listBytes,
                                           version, std::time(nullptr));
  // One signature serves one check; another check needs a new request.
  signatureText.clear();
  if (!check.ok()) return check.reason;
  signedFiles = std::move(check.files);
  return "";
}

std::string SignedDownloadRefusal(const std::string& name, const void* data,
                                  std::size_t size) {
  if (!SignedUpdates()) return "";
  return SignedContentRefusal(signedFiles, name, data, size);
}

void ResetSignedUpdate() {
  signatureRequest = 0;
  signatureText.clear();
  signedFiles.clear();
}

}  // namespace vellumtide
