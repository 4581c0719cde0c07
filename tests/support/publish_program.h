// vellumtide-publish run as a program of its own, as a studio or its cron job
// runs it: its exit status and what it wrote to each stream.
#pragma once

#include <string>
#include <vector>

namespace vellumtide {

struct PublishRun {
  int exitCode = -1;  // -1: it did not exit normally (a signal, say)
  std::string out;
  std::string err;
};

// Runs the built vellumtide-publish with args and waits for it (at most two
// minutes, then it is killed). Standard input is empty. Raises
// std::runtime_error when it cannot be started.
PublishRun RunPublishProgram(const std::vector<std::string>& args);

}  // namespace vellumtide
