// The checks a download passes before anything of it is staged: what it
// inflates to must be exactly the file its list entry names. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_list.h"

namespace vellumtide {

// Raises EUnpackError when the header's unpacked length is not the list's
// size; nothing needs inflating to know that.
void CheckHeaderAgainstList(const TFileRec& rec, std::int32_t headerLength);

// Raises EUnpackError when the inflated bytes are not the listed file: the
// stream went on past the listed size (within is false), its length differs
// from the list's, or the first digits of its MD5 digest do.
void CheckUnpackedAgainstList(const TFileRec& rec, bool within,
                              const std::uint8_t* data, std::int32_t bytes);
// The same for bytes that were digested as they streamed: md5Hex is the MD5
// digest of all of them.
void CheckStreamedAgainstList(const TFileRec& rec, bool within,
                              std::int64_t bytes, const std::string& md5Hex);

}  // namespace vellumtide
