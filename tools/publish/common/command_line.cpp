/*
 * Splits a command's arguments into options and positionals, and checks and converts their values.
 * ParseArgs knows only option names; RequireOptions and ParseNumber let a command check presence
 * and range afterwards. Bad input ends in a UsageError.
 */
#include "tools/publish/common/command_line.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace vellumtide::publish {

ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     const OptionNames& options) {
  ParsedArgs parsed;
  auto known = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      // Split at the first "=", so a value may contain more of them; without one, eq is npos and
      // name is the whole argument.
      const std::string name = arg.substr(0, eq);
      // A flag written with "=value" fails this test and ends as an unknown option. An option
      // given twice keeps its last value.
      if (known(options.flags, name) && eq == std::string::npos) {
        parsed.values[name] = "";
      } else if (known(options.valued, name)) {
        if (eq != std::string::npos) {
          parsed.values[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // The next argument is taken as the value whatever it looks like, and skipped by the
          // loop.
          parsed.values[name] = args[++i];
        } else {
          throw UsageError(name + " needs a value");
        }
      } else {
        throw UsageError("unknown option " + arg);
      }
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

void RequireOptions(const ParsedArgs& args, const std::string& command,
                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!args.has(name)) throw UsageError(command + " needs " + name);
  }
}

std::int64_t ParseNumber(const std::string& name, const std::string& text,
                         std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end refuses trailing text such as "12x"; ec covers text that is no number or overflows
  // 64 bits.
  if (text.empty() || ec != std::errc() || ptr != end || value < min ||
      value > max) {
    throw UsageError(name + " must be a number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return value;
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vellumtide::publish
