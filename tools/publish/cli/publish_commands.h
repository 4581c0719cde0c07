// The commands of vellumtide-publish that publish and serve: each reads its
// parsed options, does its work and returns the exit status. Raise
// UsageError for a bad command line and EPublishError (or another
// Exception) when refused or failed; the caller prints the one error line.
#pragma once

#include "tools/publish/common/command_line.h"

namespace vellumtide::publish {

int PackCommand(const CommandContext& context);
int PushCommand(const CommandContext& context);
int ServeCommand(const CommandContext& context);
int NginxConfigCommand(const CommandContext& context);
int ReportsCommand(const CommandContext& context);

}  // namespace vellumtide::publish
