// Bytes that look like packed game data (no pattern to compress), the same
// for the same seed.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace vellumtide {

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The earlier file of the patch codec's fuzz target and of its seeds.
inline std::string PatchFuzzEarlierFile() { return RandomBytes(8192, 24); }

}  // namespace vellumtide
