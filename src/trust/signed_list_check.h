// Checking a version's file list against its signature file and the
// public key compiled into the updater, and each file's content against
// the digest signed for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trust/ed25519.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"

namespace vellumtide {

enum class SignedListVerdict {
  kOk,
  kMissing,       // no signature file (empty text)
  kMalformed,     // out of shape
  kOtherKind,     // the signature of another kind of list
  kOtherKey,      // signed with a key other than ours
  kBadSignature,  // names our key, but the signature does not verify
  kOtherVersion,  // signed for another version
  kExpired,       // its expiry has passed
  kListDiffers,   // the list's SHA-256 is not the signed one
};

// How the reason of a kExpired refusal begins; the time follows.
inline constexpr char kExpiredReason[] = "the signature expired at ";

// List names ("\" between folders) and the SHA-256 of their unpacked
// content.
using SignedFileDigests = std::unordered_map<std::string, Sha256Digest>;

struct SignedListCheck {
  SignedListVerdict verdict = SignedListVerdict::kMissing;
  std::string reason;       // one line; empty when ok
  SignedFileDigests files;  // filled only when ok
  bool ok() const { return verdict == SignedListVerdict::kOk; }
};

// Checks, in this order, that signatureText (the body of the signature file;
// pass "" when it could not be fetched) is present and well formed, is of
// kind, names key, is signed by it, is for version, has not expired at now
// (seconds since 1970 UTC; expired from the stated second on) and states the
// SHA-256 of listBytes. Nothing it states is trusted before the signature
// holds. Never raises for bad input; raises ETrustError only when libsodium
// cannot be initialised. Any thread.
SignedListCheck VerifySignedList(std::string_view signatureText,
                                 const Ed25519PublicKey& key,
                                 std::string_view listBytes,
                                 std::int32_t version, std::int64_t now,
                                 SignatureKind kind = SignatureKind::kFileList);

// "" when size bytes at data are the signed content of name; otherwise why
// not (a name the signature does not cover, or other content).
std::string SignedContentRefusal(const SignedFileDigests& files,
                                 const std::string& name, const void* data,
                                 std::size_t size);
// The same for content whose SHA-256 is digest.
std::string SignedDigestRefusal(const SignedFileDigests& files,
                                const std::string& name,
                                const Sha256Digest& digest);

}  // namespace vellumtide
