// A file as the update host serves it: a 12-byte header, then the content as
// a zlib stream. Header: the unpacked length (32-bit little-endian), then
// "VTPK" and the format version 1 (32-bit little-endian), which the updater
// skips and which tell a stray file of ours apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/update_format.h"

namespace vellumtide::publish {

inline constexpr std::uint32_t kPackedFormatVersion = 1;

// The header for a file of unpackedSize bytes (below kUnpackedLimit).
std::string PackedHeader(std::uint32_t unpackedSize);

// The whole packed file for content, deflated at level 0..9. Raises
// EPackError for content of kUnpackedLimit bytes or more or a level out of
// range.
std::string PackFile(const std::string& content, int level = 6);

}  // namespace vellumtide::publish
