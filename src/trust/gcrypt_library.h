// libgcrypt, set up once per process before its first use.
#pragma once

namespace vellumtide {

// Checks the library's version and finishes its initialisation the first
// time it is called; later calls return at once. Any thread; concurrent
// first calls wait for the one that initialises. Raises ETrustError when the
// libgcrypt found at run time is older than the one we were built against.
// Secure memory is switched off: the only secret, the studio's signing key,
// lives in the publishing tool, which wipes it after use.
void EnsureGcrypt();

}  // namespace vellumtide
