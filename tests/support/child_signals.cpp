/*
 * The constructor sets a process-wide SIGPIPE action and a mask for the calling thread, and the
 * destructor has to run on that same thread to restore the mask. HasDefaultSignals parses the
 * status text that a started program printed.
 */
#include "support/child_signals.h"

#include <pthread.h>

#include <stdexcept>

namespace vellumtide {

SignalLeftovers::SignalLeftovers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (sigaction(SIGPIPE, &ignore, &previousPipe_) != 0 ||
      pthread_sigmask(SIG_BLOCK, &usr1, &previousMask_) != 0) {
    throw std::runtime_error("cannot change this process's signals");
  }
}

SignalLeftovers::~SignalLeftovers() {
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  sigaction(SIGPIPE, &previousPipe_, nullptr);
}

::testing::AssertionResult HasDefaultSignals(const std::string& status) {
  const std::size_t ign = status.find("SigIgn:\t");
  // The label with its tab is 8 characters and the mask 16 hex digits, so a line cut short fails
  // here and never reaches stoull.
  if (ign == std::string::npos || status.size() < ign + 8 + 16) {
    return ::testing::AssertionFailure() << "no SigIgn line in " << status;
  }
  const unsigned long long ignored =
      std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so alone it reads 0000000000001000.
  if ((ignored & (1ull << (SIGPIPE - 1))) != 0) {
    return ::testing::AssertionFailure() << "SIGPIPE ignored: " << status;
  }
  if (status.find("SigBlk:\t0000000000000000\n") == std::string::npos) {
    return ::testing::AssertionFailure() << "signals blocked: " << status;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vellumtide
