/*
 * Keeps the program's arguments in one process-wide list, empty until set.
 */
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetProgramArgs(int argc, char** argv) {
  // Skips the program name; argc 0 gives an empty range.
  Args().assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

const std::vector<std::string>& ProgramArgs() { return Args(); }

}  // namespace vellumtide
