// The command line of vellumtide-publish: "pack", "serve", "reports" and the
// rest (command_table.h), each with a manual page behind --help.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/publish/common/command_line.h"

namespace vellumtide::publish {

// Runs the command in args (without the program name). Reports go to out,
// warnings and the one error line to err. For "serve", waitForStop is called
// once the server listens and the server stops when it returns. With
// progress (a terminal), "pack" redraws a line of progress there unless
// --quiet.
int RunPublishTool(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const std::function<void()>& waitForStop,
                   std::ostream* progress = nullptr);

}  // namespace vellumtide::publish
