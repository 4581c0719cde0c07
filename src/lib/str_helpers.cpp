#include "lib/str_helpers.h"

#include <charconv>
#include <cmath>

#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

// v with the given number of decimals, an exact half rounding away from
// zero. v * 10^decimals is exact in double for a float v, so the tie test
// sees the float's true value.
std::string Fixed(float v, int decimals) {
  double scale = decimals == 2 ? 100.0 : 10.0;
  auto scaled = static_cast<std::int64_t>(
      std::floor(static_cast<double>(v) * scale + 0.5));
  auto divisor = static_cast<std::int64_t>(scale);
  std::string frac = std::to_string(scaled % divisor);
  frac.insert(0, static_cast<std::size_t>(decimals) - frac.size(), '0');
  return std::to_string(scaled / divisor) + DecimalSeparator() + frac;
}

}  // namespace

std::string SizeToStr(std::int64_t size) {
  if (size < 1000) return std::to_string(size) + "b";
  auto v = static_cast<float>(static_cast<double>(size) / 1024.0);
  for (const char* unit = "KMGT";; ++unit) {
    if (v < 10) return Fixed(v, 2) + *unit;
    if (v < 100) return Fixed(v, 1) + *unit;
    if (v < 1000 || *unit == 'T') {
      // nearbyint rounds an exact half to the even neighbour.
      return std::to_string(static_cast<std::int64_t>(
                 std::nearbyint(static_cast<double>(v)))) +
             *unit;
    }
    v = static_cast<float>(static_cast<double>(v) / 1024.0);
  }
}

StringArr Split(const std::string& sep, const std::string& text) {
  StringArr pieces;
  if (text.empty()) return pieces;
  // An empty separator matches nowhere: the whole text is one piece.
  std::size_t start = 0;
  if (!sep.empty()) {
    for (std::size_t pos = text.find(sep); pos != std::string::npos;
         pos = text.find(sep, start)) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos + sep.size();
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string TrimSpaces(const std::string& text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::int32_t StrToIntDef(const std::string& text, std::int32_t def) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus but no plus sign.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return def;
  }
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return def;
  return value;
}

}  // namespace vellumtide
