// A network namespace of the test's own, for tests that must listen on a
// fixed loopback port (the update host built into the updater): nothing
// else on the machine can hold that port there, so such tests may run side
// by side.
#pragma once

#include <string>

namespace vellumtide {

// Moves the calling thread into a new network namespace with its loopback
// up, for a test that needs address (a fixed "127.0.0.1:PORT") to itself;
// the threads and processes it starts afterwards are in it too, those that
// already run stay outside (call it before starting any). Needs
// CAP_SYS_ADMIN (root). Returns "" on success, else the reason to skip the
// test, naming address and why; the thread may then be left in a namespace
// without loopback, so the test must not go on.
std::string EnterOwnNetwork(const std::string& address);

}  // namespace vellumtide
