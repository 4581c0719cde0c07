#include "trust/gcrypt_library.h"

#include <gcrypt.h>

#include <string>

#include "trust/trust_error.h"

namespace vellumtide {

namespace {

// Empty on success, otherwise why libgcrypt cannot be used.
std::string InitialiseGcrypt() {
  // Another library in the process may have done it already.
  if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    return gcry_check_version(GCRYPT_VERSION) ? "" : "libgcrypt is too old";
  }
  if (!gcry_check_version(GCRYPT_VERSION)) {
    return std::string("libgcrypt ") + gcry_check_version(nullptr) +
           " is older than " + GCRYPT_VERSION;
  }
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return "";
}

}  // namespace

void EnsureGcrypt() {
  static const std::string failure = InitialiseGcrypt();
  if (!failure.empty()) throw ETrustError(failure);
}

}  // namespace vellumtide
