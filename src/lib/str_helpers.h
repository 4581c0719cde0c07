// Text and size helpers; no state, no lock, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumtide {

using StringArr = std::vector<std::string>;

// "999b", "1.13K", "100K", "1.00M", ... with the locale's decimal separator.
std::string SizeToStr(std::int64_t size);
// Pieces between non-overlapping matches of sep; empty text gives none.
StringArr Split(const std::string& sep, const std::string& text);
// Strips leading and trailing characters of code 32 or below.
std::string TrimSpaces(const std::string& text);
// A decimal integer (optional sign, digits only, fits 32 bits) or def.
std::int32_t StrToIntDef(const std::string& text, std::int32_t def);

}  // namespace vellumtide
