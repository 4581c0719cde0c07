// What a command of vellumtide-publish is given: its options read from the
// command line ("--name value", "--name=value", flags and positional
// arguments) and where its output goes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/exceptions.h"

namespace vellumtide::publish {

inline constexpr char kProgramName[] = "vellumtide-publish";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused or failed; one line on err
inline constexpr int kExitUsage = 2;   // bad command line; one line on err

// A bad command line; its message is the one line the user sees.
class UsageError : public Exception {
 public:
  using Exception::Exception;
};

// The options a command takes: valued ones and flags, "--" included.
struct OptionNames {
  std::vector<std::string> valued;
  std::vector<std::string> flags;
};

struct ParsedArgs {
  std::map<std::string, std::string> values;  // flags with ""
  std::vector<std::string> positional;
  bool help = false;  // --help or -h
  bool has(const std::string& name) const { return values.count(name) > 0; }
};

// Reads args after args[0], the command. "--help" and "-h" anywhere set
// help. Raises UsageError for an unknown option or a valued one without its
// value.
ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     const OptionNames& options);

// Raises UsageError "COMMAND needs NAME" for the first of names not given.
void RequireOptions(const ParsedArgs& args, const std::string& command,
                    std::initializer_list<const char*> names);

// text as a whole decimal number from min to max; raises UsageError naming
// the option otherwise.
std::int64_t ParseNumber(const std::string& name, const std::string& text,
                         std::int64_t min, std::int64_t max);

// The time now in seconds since 1970 UTC, which signatures expire against.
std::int64_t SecondsNow();

// What a running command is given.
struct CommandContext {
  const ParsedArgs& args;
  std::ostream& out;  // its report
  std::ostream& err;  // warnings; the error line is the caller's
  // For serve: returns when the server is to stop.
  const std::function<void()>& waitForStop;
  std::ostream* progress;  // a terminal for pack's progress line, or null
};

}  // namespace vellumtide::publish
