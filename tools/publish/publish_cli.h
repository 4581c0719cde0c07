// The command line of vellumtide-publish: "pack", "serve", "reports" and the
// rest, each with a manual page behind --help.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vellumtide::publish {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused or failed; one line on err
inline constexpr int kExitUsage = 2;   // bad command line; one line on err

// Runs the command in args (without the program name). Reports go to out,
// the one error line to err. For "serve", waitForStop is called once the
// server listens and the server stops when it returns. With progress (a
// terminal), "pack" redraws a line of progress there unless --quiet.
int RunPublishTool(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const std::function<void()>& waitForStop,
                   std::ostream* progress = nullptr);

}  // namespace vellumtide::publish
