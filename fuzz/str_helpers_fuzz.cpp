// Split, TrimSpaces and SizeToStr on any input. Input: 8 bytes of a size
// (little-endian), one byte whose low two bits give the separator's length
// less one, the separator, then the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_entry.h"
#include "lib/library.h"
#include "lib/str_helpers.h"

namespace vellumtide {

namespace {

bool Blank(char c) { return static_cast<unsigned char>(c) <= 32; }

void CheckSplit(const std::string& sep, const std::string& text) {
  const StringArr pieces = Split(sep, text);
  if (text.empty()) {
    Require(pieces.empty());
    return;
  }
  Require(!pieces.empty());
  // The pieces joined with the separator give the text back, and no piece
  // holds the separator (matches are taken from the left, without overlap).
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += sep;
    joined += pieces[i];
    Require(pieces[i].find(sep) == std::string::npos);
  }
  Require(joined == text);
}

void CheckTrim(const std::string& text) {
  const std::string trimmed = TrimSpaces(text);
  if (!trimmed.empty()) {
    Require(!Blank(trimmed.front()) && !Blank(trimmed.back()));
  }
  std::size_t lead = 0;
  while (lead < text.size() && Blank(text[lead])) ++lead;
  Require(text.compare(lead, trimmed.size(), trimmed) == 0);
  for (std::size_t i = lead + trimmed.size(); i < text.size(); ++i) {
    Require(Blank(text[i]));
  }
  Require(TrimSpaces(trimmed) == trimmed);
}

// The shown value times its unit is the size to within rounding: three
// significant digits (or a whole number of the largest unit).
void CheckSizeToStr(std::int64_t size) {
  const std::string shown = SizeToStr(size);
  Require(!shown.empty());
  if (size < 1000) {
    Require(shown == std::to_string(size) + "b");
    return;
  }
  const char unit = shown.back();
  const char* const units = "KMGT";
  const char* at = std::strchr(units, unit);
  Require(unit != '\0' && at != nullptr);
  std::string number = shown.substr(0, shown.size() - 1);
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  Require(end == number.c_str() + number.size() && value >= 0);
  const double scale = std::pow(1024.0, static_cast<double>(at - units) + 1);
  const double shownBytes = value * scale;
  const double error = std::fabs(shownBytes - static_cast<double>(size));
  Require(error <= static_cast<double>(size) * 0.006 + scale * 0.5);
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | data[i];
  CheckSizeToStr(static_cast<std::int64_t>(raw));

  const std::size_t sepLength = (data[8] & 3u) + 1;
  if (size < 9 + sepLength) return 0;
  const std::string sep(reinterpret_cast<const char*>(data) + 9, sepLength);
  const std::string text(reinterpret_cast<const char*>(data) + 9 + sepLength,
                         size - 9 - sepLength);
  CheckSplit(sep, text);
  CheckTrim(text);
  return 0;
}

}  // namespace vellumtide
