/*
 * Turns bytes into hex text and back, accepting on the way back only what ToHex could have
 * written, so each byte string has one text form.
 */
#include "trust/hex_text.h"

namespace vellumtide {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string ToHex(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string text(2 * size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first: 0xA7 gives 'a' (10), then '7'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text,
                                                 std::size_t size) {
  // Tested first, so the loop's indexes, up to 2 * size - 1, stay inside text.
  if (text.size() != 2 * size) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace vellumtide
