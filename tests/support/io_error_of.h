// The errno number of the EInOutError that a call raises.
#pragma once

#include <gtest/gtest.h>

#include "lib/exceptions.h"

namespace vellumtide {

// Runs f and returns the errno code of the EInOutError it raises (0 when it
// raises nothing); the error must carry a text.
template <typename F>
int IoErrorOf(F f) {
  try {
    f();
  } catch (const EInOutError& e) {
    EXPECT_STRNE(e.what(), "");
    return e.errorCode();
  }
  return 0;
}

}  // namespace vellumtide
