// The signature of the version being updated to, when the program was built
// with UpdateKey: its request beside the file list, the check of the list
// against it, and the signed digests each download must match. Without a
// key every call here does nothing, so unsigned trees work as always. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumtide {

// Request id of the signature file; 0 when none is pending.
extern std::int32_t signatureRequest;

// True when the program was built with a key.
bool SignedUpdates();

// Starts the GET of baseURL's signature file (no more than its size limit)
// after the list's; nothing without a key.
void StartSignatureRequest();

// Polls the signature request: true once it has ended (or none runs), the
// body kept for CheckSignedList. A failed request leaves no body: missing.
bool SignatureReceived();

// "" when the list's bytes are signed for version with our key (or there is
// no key); otherwise the reason it is refused, one line. On success keeps
// the signed digests of the files.
std::string CheckSignedList(const std::string& listBytes, std::int32_t version);

// "" when size bytes at data are the signed content of list name (or there
// is no key); otherwise why not.
std::string SignedDownloadRefusal(const std::string& name, const void* data,
                                  std::size_t size);

// No request, no signature text, no digests.
void ResetSignedUpdate();

}  // namespace vellumtide
