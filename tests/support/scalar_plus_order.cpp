/*
 * Adds L to the second half of a signature, bytes 32 to 63, and copies the first half unchanged.
 */
#include "support/scalar_plus_order.h"

namespace vellumtide {

Ed25519Signature WithScalarPlusOrder(const Ed25519Signature& signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::uint8_t kOrder[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Ed25519Signature result = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    result[32 + i] = static_cast<std::uint8_t>(sum);
    // sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
    carry = sum >> 8;
  }
  return result;
}

}  // namespace vellumtide
