// SHA-256 (libsodium) of a block in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct crypto_hash_sha256_state;

namespace vellumtide {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Any thread. Raises ETrustError only when libsodium cannot be initialised.
Sha256Digest Sha256(const void* data, std::size_t size);

// The same digest of bytes that come in pieces (a file streamed through a
// buffer). One thread at a time. Raises ETrustError only when libsodium
// cannot be initialised.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(const void* data, std::size_t size);
  // The digest of everything added; nothing may be added after it.
  Sha256Digest Finish();

 private:
  std::unique_ptr<crypto_hash_sha256_state> state_;
};

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace vellumtide
