// Checking a published version the way a signed updater will: its signature
// file against a public key, the list's digest, and every packed file
// unpacked against its signed SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tools/publish/patch/verify_patches.h"
#include "trust/ed25519.h"

namespace vellumtide::publish {

struct VerifiedVersion {
  std::size_t fileCount = 0;
  std::optional<std::int64_t> expires;  // seconds since 1970 UTC
  VerifiedPatches patches;
};

// Checks SITE/update/<version>: the signature file is there, well formed,
// made with key for this version and not expired at now (seconds since 1970
// UTC); the list's SHA-256 is the signed one and it names the signed files
// in the signed order; every packed file has its listed packed size,
// unpacks to its listed size, list hash and signed SHA-256; and the patch
// list when there is one (VerifyPatchList). Raises
// EPublishError naming the first fault.
VerifiedVersion VerifyPublishedVersion(const std::filesystem::path& site,
                                       std::int32_t version,
                                       const Ed25519PublicKey& key,
                                       std::int64_t now);

}  // namespace vellumtide::publish
