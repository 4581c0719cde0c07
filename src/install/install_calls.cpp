#include "install/install_calls.h"

namespace vellumtide {

namespace {

// Test hook (ScopedInstallCalls); null: the system's calls.
const TInstallCalls* current = nullptr;

}  // namespace

const TInstallCalls& CurrentInstallCalls() {
  return current != nullptr ? *current : SystemInstallCalls();
}

ScopedInstallCalls::ScopedInstallCalls(const TInstallCalls& calls)
    : previous_(current) {
  current = &calls;
}

ScopedInstallCalls::~ScopedInstallCalls() { current = previous_; }

}  // namespace vellumtide
