// Steps of the library's start and shutdown that belong to its other units.
#pragma once

namespace vellumtide {

// Log state as at process start: no file, mode 2, no group enabled.
void ResetLogState();
// Empties the thread registry.
void DiscardThreadRegistry();

}  // namespace vellumtide
