#include "trust/sodium_library.h"

#include <sodium.h>

#include "trust/trust_error.h"

namespace vellumtide {

void EnsureSodium() {
  // sodium_init is safe to call again (another library may have); the
  // function-local static keeps it to one call of ours per process.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw ETrustError("libsodium cannot be initialised");
}

}  // namespace vellumtide
