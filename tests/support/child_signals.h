// Whether a started program gets default signal handling and an empty mask,
// whatever the updater has set: a library may leave SIGPIPE ignored (libcurl
// does) or a signal blocked.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace vellumtide {

// A shell command that writes the script's own signal state (SigIgn and
// SigBlk of /proc/$$/status) to standard output. Builtins only: while a
// shell waits for a child of its own it may block every signal, and a child
// reading the shell's status would see that instead.
inline constexpr char kReportSignalsCommand[] =
    "while read -r line; do case $line in SigIgn:*|SigBlk:*) "
    "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status";

// Leaves SIGPIPE ignored and SIGUSR1 blocked on this thread for its life,
// as a child could inherit them; puts the old state back afterwards.
class SignalLeftovers {
 public:
  SignalLeftovers();
  ~SignalLeftovers();
  SignalLeftovers(const SignalLeftovers&) = delete;
  SignalLeftovers& operator=(const SignalLeftovers&) = delete;

 private:
  struct sigaction previousPipe_ {};
  sigset_t previousMask_;
};

// status: what kReportSignalsCommand wrote. Fails when SIGPIPE was ignored
// or any signal blocked.
::testing::AssertionResult HasDefaultSignals(const std::string& status);

}  // namespace vellumtide
