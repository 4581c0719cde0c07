// The commands of vellumtide-publish around signatures: keygen makes the
// studio's key, verify checks a signed version as an updater does, resign
// renews a version's signature. As in publish_commands.h, each returns the
// exit status or raises.
#pragma once

#include "tools/publish/common/command_line.h"

namespace vellumtide::publish {

int KeygenCommand(const CommandContext& context);
int VerifyCommand(const CommandContext& context);
int ResignCommand(const CommandContext& context);

}  // namespace vellumtide::publish
