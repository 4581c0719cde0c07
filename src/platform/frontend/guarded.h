// Runs one of the form's handlers from a front-end's event loop. No
// exception may leave it (Qt and Win32 let none through their loops): an
// unexpected error is shown as the program shows errors, and the loop goes
// on.
#pragma once

#include <exception>

#include "lib/exceptions.h"

namespace vellumtide {

template <class F>
void Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ErrorMessage(e.what());
  }
}

}  // namespace vellumtide
