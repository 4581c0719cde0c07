// The error of the trust library: a key, a signature or libsodium itself
// failed. Its message is one line for the user.
#pragma once

#include "lib/exceptions.h"

namespace vellumtide {

class ETrustError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vellumtide
