// The two calls every fuzz program defines; fuzz_entry.cpp hands libFuzzer's
// entry points to them, so that each program keeps its code in the
// project's namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vellumtide {

// Once, before the first input. Returns 0.
int FuzzInitialize();
// One input. Returns 0; a fault aborts.
int FuzzOneInput(const std::uint8_t* data, std::size_t size);

// A property of the code under test: when it fails, the fuzzer stops with
// the input that broke it.
inline void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace vellumtide
