// The commands of vellumtide-publish around roots of trust: root-init writes
// a root's statements, root-sign adds one key's signature on the machine
// that holds that key, root-publish adds a signed root to a site's chain.
// As in publish_commands.h, each returns the exit status or raises.
#pragma once

#include "tools/publish/common/command_line.h"

namespace vellumtide::publish {

int RootInitCommand(const CommandContext& context);
int RootSignCommand(const CommandContext& context);
int RootPublishCommand(const CommandContext& context);

}  // namespace vellumtide::publish
