// Whether 32 bytes are a public key an Ed25519 signature can be checked
// against: the encoding of a point of the curve (RFC 8032, 5.1.3) that is
// not of small order. libgcrypt is handed only such keys: it aborts the
// process on some others (the all-zero key among them).
#pragma once

#include <string>

#include "trust/ed25519.h"

namespace vellumtide {

// "" when key is usable; otherwise why not, as a clause for a message ("it
// is a point of small order, ..."). Never raises for bad input; raises
// ETrustError only when libgcrypt cannot be initialised. Any thread.
std::string Ed25519PublicKeyRefusal(const Ed25519PublicKey& key);

}  // namespace vellumtide
