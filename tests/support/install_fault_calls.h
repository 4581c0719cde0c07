// Between the portable part of InstallFaultScope (install_faults.cpp) and
// each platform's table of faulty calls (install_faults_posix.cpp,
// win32/install_faults.cpp). Only while a scope lives.
#pragma once

#include <cstddef>

#include "install/install_calls.h"
#include "support/install_faults.h"

namespace vellumtide {

// The platform's table: each entry asks the two calls below, then fails or
// passes on to the system's call.
const TInstallCalls& FaultyInstallCalls();
// The error number that this call of kind call fails with; 0 when it
// passes.
int FaultError(InstallCall call);
// How many of size bytes this call of kind call may move.
std::size_t FaultAllows(InstallCall call, std::size_t size);
// The living scope's fault.
const InstallFault& CurrentFault();

}  // namespace vellumtide
