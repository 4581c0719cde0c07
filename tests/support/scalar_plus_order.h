// A signature made malleable: S + L in place of S (L, the order of Ed25519's
// group). The same scalar to arithmetic modulo L, so it verifies wherever
// the check of RFC 8032 that S lies below L is missing. Header-only, so that
// the Windows build's tests take it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trust/ed25519.h"

namespace vellumtide {

inline Ed25519Signature WithScalarPlusOrder(const Ed25519Signature& signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  constexpr std::uint8_t kOrder[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Ed25519Signature result = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    result[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return result;
}

}  // namespace vellumtide
