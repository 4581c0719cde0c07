// Roots of trust for tests: three root keys (two of which must sign) and
// two release keys, made once per test program, and roots over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trust/ed25519.h"

namespace vellumtide {

struct TestRootKeys {
  std::vector<Ed25519KeyPair> roots;
  Ed25519KeyPair releaseA;
  Ed25519KeyPair releaseB;
};
const TestRootKeys& TheTestRootKeys();

// Root version over the three root keys (threshold 2), trusting release,
// signed by the first `signers` root keys, expiring at expires (seconds
// since 1970 UTC; a year from now by default).
std::string TestRoot(std::int32_t version, const Ed25519KeyPair& release,
                     std::size_t signers = 2, std::int64_t expires = 0);

}  // namespace vellumtide
