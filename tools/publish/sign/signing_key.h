// The studio's signing key file, as `keygen` writes it and `pack --sign`
// reads it. ASCII, LF line ends, exactly:
//
//   vellumtide-signing-key 1
//   public <Ed25519 public key: 64 lower-case hex digits>
//   secret <Ed25519 seed (RFC 8032): 64 lower-case hex digits>
//
// The file is the owner's alone (mode 0600); anyone who reads it can sign
// updates that every player's updater installs.
#pragma once

#include <filesystem>

#include "trust/ed25519.h"

namespace vellumtide::publish {

// Creates file with mode 0600 and writes key into it. Refuses (EPublishError)
// to replace anything that exists, a symbolic link included; a half-written
// file is removed.
void WriteSigningKey(const std::filesystem::path& file,
                     const Ed25519KeyPair& key);

// The key in file. Raises EPublishError when it cannot be read, is a
// symbolic link or not a regular file, can be read by group or others, or
// is not in the form above; and when its public key does not belong to its
// secret.
Ed25519KeyPair LoadSigningKey(const std::filesystem::path& file);

}  // namespace vellumtide::publish
