// libsodium, set up once per process before its first use.
#pragma once

namespace vellumtide {

// Initialises libsodium the first time it is called; later calls return at
// once. Any thread; concurrent first calls wait for the one that
// initialises. Raises ETrustError when libsodium cannot be initialised.
void EnsureSodium();

}  // namespace vellumtide
