// The signature of the version being updated to, when the updater has a key
// or a root of trust: its request beside the file list, the check of the
// list against it, and the signed digests each download must match. Without
// either every call here does nothing, so unsigned trees work as always.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/root_walk.h"
#include "net/request_handle.h"
#include "trust/signed_list_check.h"

namespace vellumtide {

// Checks signatureText as VerifySignedList does: with roots walked, against
// the release keys of the newest root; otherwise against key (UpdateKey's
// text).
SignedListCheck VerifyReleaseSignature(std::string_view signatureText,
                                       const std::string& key,
                                       const RootWalk& roots,
                                       std::string_view listBytes,
                                       std::int32_t version,
                                       SignatureKind kind);

class SignedUpdate {
 public:
  // key: UpdateKey, empty for unsigned updates; roots: the run's walk, which
  // signs updates when it is rooted. Both must outlive this.
  SignedUpdate(std::string key, const RootWalk& roots, RequestPort& requests);
  SignedUpdate(const SignedUpdate&) = delete;
  SignedUpdate& operator=(const SignedUpdate&) = delete;

  // True when there is a key or a root.
  bool SignedUpdates() const { return !key_.empty() || roots_.Rooted(); }

  // Forgets what an earlier version's signature left and starts the GET of
  // baseURL's signature file within limits; no request without a key.
  void StartSignatureRequest(const std::string& baseURL,
                             const TTransferLimits& limits);

  // Polls the signature request: true once it has ended (or none runs), the
  // body kept for CheckSignedList. A failed request leaves no body: missing,
  // or too large when the body passed its limit.
  bool SignatureReceived();

  // Abandons the pending request, if any.
  void AbandonRequest() { signatureRequest_.Reset(); }

  // "" when the list's bytes are signed for version with our key or a
  // release key of the newest root (or neither is built in); otherwise the
  // reason it is refused, one line. On success
  // keeps the signed digests of the files.
  std::string CheckSignedList(const std::string& listBytes,
                              std::int32_t version);
  // The signature file CheckSignedList last accepted, as received, for the
  // installer to check again; empty otherwise and without a key.
  const std::string& acceptedSignature() const { return acceptedSignature_; }

  // "" when size bytes at data are the signed content of list name (or there
  // is no key); otherwise why not.
  std::string SignedDownloadRefusal(const std::string& name, const void* data,
                                    std::size_t size) const;
  // The same for content whose SHA-256 is digest.
  std::string SignedDownloadRefusal(const std::string& name,
                                    const Sha256Digest& digest) const;

 private:
  const std::string key_;
  const RootWalk& roots_;
  RequestPort& requests_;
  // The signature file's request while it is pending.
  RequestHandle signatureRequest_;
  std::string signatureText_;
  bool signatureTooLarge_ = false;
  // Filled only by a list whose signature held; a refused or unchecked list
  // leaves it empty, so no download can pass.
  SignedFileDigests signedFiles_;
  std::string acceptedSignature_;
};

}  // namespace vellumtide
