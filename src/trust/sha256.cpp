/*
 * Computes SHA-256 through libsodium, in one call for a block or by init, update and final over a
 * heap-held state for content in pieces; both ways initialise the library before hashing.
 */
#include "trust/sha256.h"

#include <sodium.h>

#include "trust/hex_text.h"
#include "trust/sodium_library.h"

namespace vellumtide {

Sha256Digest Sha256(const void* data, std::size_t size) {
  EnsureSodium();
  Sha256Digest digest{};
  static_assert(sizeof(digest) == crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), static_cast<const unsigned char*>(data),
                     size);
  return digest;
}

Sha256Stream::Sha256Stream()
    : state_(std::make_unique<crypto_hash_sha256_state>()) {
  EnsureSodium();
  crypto_hash_sha256_init(state_.get());
}

// Defined here because unique_ptr needs the complete state type to delete it, and the header only
// declares that type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(const void* data, std::size_t size) {
  crypto_hash_sha256_update(state_.get(),
                            static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(state_.get(), digest.data());
  return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  return ToHex(digest.data(), digest.size());
}

}  // namespace vellumtide
