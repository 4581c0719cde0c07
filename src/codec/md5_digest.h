// MD5 (RFC 1321) of a memory block as 32 upper-case hex digits.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

// count >= 0 (a negative count digests nothing). Any thread; no shared state;
// never raises.
std::string MD5Hex(const void* data, std::int32_t count);

}  // namespace vellumtide
