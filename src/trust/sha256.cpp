#include "trust/sha256.h"

#include <gcrypt.h>

#include "trust/gcrypt_library.h"
#include "trust/hex_text.h"

namespace vellumtide {

Sha256Digest Sha256(const void* data, std::size_t size) {
  EnsureGcrypt();
  Sha256Digest digest{};
  static_assert(sizeof(digest) == 32);
  static const char kNothing = 0;
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(),
                      size == 0 ? &kNothing : data, size);
  return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  return ToHex(digest.data(), digest.size());
}

}  // namespace vellumtide
