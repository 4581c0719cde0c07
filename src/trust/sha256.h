// SHA-256 (libgcrypt) of a block in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumtide {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Any thread. Raises ETrustError only when libgcrypt cannot be initialised.
Sha256Digest Sha256(const void* data, std::size_t size);

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace vellumtide
