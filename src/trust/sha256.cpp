#include "trust/sha256.h"

#include <gcrypt.h>

#include <cstring>

#include "trust/gcrypt_library.h"
#include "trust/hex_text.h"
#include "trust/trust_error.h"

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

Sha256Stream::Sha256Stream() {
  EnsureGcrypt();
  if (gcry_md_open(&handle_, GCRY_MD_SHA256, 0) != 0) {
    throw ETrustError("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() { gcry_md_close(handle_); }

void Sha256Stream::Add(const void* data, std::size_t size) {
  if (size > 0) gcry_md_write(handle_, data, size);
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest digest{};
  std::memcpy(digest.data(), gcry_md_read(handle_, GCRY_MD_SHA256),
              digest.size());
  return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  return ToHex(digest.data(), digest.size());
}

}  // namespace vellumtide
