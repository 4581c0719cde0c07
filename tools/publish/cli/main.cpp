// vellumtide-publish: see publish_cli.h and "vellumtide-publish --help".
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "tools/publish/cli/publish_cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // serve blocks them before any thread starts, so that only sigwait below
  // takes them; every other command stops at Ctrl-C as usual (a pack stops
  // before it renames its version into the site).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (!args.empty() && args[0] == "serve") {
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  // Progress is for a person watching; scripts and logs get none.
  std::ostream* progress = isatty(STDERR_FILENO) ? &std::cerr : nullptr;
  return vellumtide::publish::RunPublishTool(
      args, std::cout, std::cerr,
      [&stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
      },
      progress);
}
