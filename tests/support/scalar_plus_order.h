// A signature made malleable: S + L in place of S (L, the order of Ed25519's
// group). The same scalar to arithmetic modulo L, so it verifies wherever
// the check of RFC 8032 that S lies below L is missing.
#pragma once

#include "trust/ed25519.h"

namespace vellumtide {

Ed25519Signature WithScalarPlusOrder(const Ed25519Signature& signature);

}  // namespace vellumtide
