// Running a program as a child process from an argument vector (never a
// shell), reading what it writes to its standard output and error.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vellumtide::publish {

struct ChildResult {
  int exitCode = -1;  // -1: it did not start or ended by a signal
  std::string out;    // all of its standard output
  std::string err;    // all of its standard error
};

// Runs argv[0], looked up in PATH, with argv, the environment of this
// process with env ("NAME=value" entries, which replace this process's of
// the same name) and an empty standard input, and waits for it. onErrLine,
// when set, is called with each line of its standard error as it comes.
// Raises EPublishError when the program cannot be started (naming argv[0]).
ChildResult RunChild(
    const std::vector<std::string>& argv,
    const std::function<void(const std::string&)>& onErrLine = {},
    const std::vector<std::string>& env = {});

}  // namespace vellumtide::publish
