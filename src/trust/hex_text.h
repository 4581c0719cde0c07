// Bytes as lower-case hexadecimal text, the form keys, digests and
// signatures take in our text files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide {

// Two lower-case hex digits per byte.
std::string ToHex(const void* data, std::size_t size);

// The bytes of text when it is exactly 2 * size lower-case hex digits (no
// upper case, no blanks, no prefix); nullopt otherwise. Never raises.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text,
                                                 std::size_t size);

}  // namespace vellumtide
