// The one table of vellumtide-publish's commands and help topics, from which
// the program dispatches, prints manual pages and names its commands.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/publish/common/command_line.h"

namespace vellumtide::publish {

struct Command {
  std::string_view name;
  // Its lines in the main page's SYNOPSIS ("" for a topic).
  std::string_view summary;
  std::string_view help;  // its manual page
  OptionNames options;
  // Runs it (see publish_commands.h); null for a help topic that is no
  // command.
  int (*run)(const CommandContext&);
};

// Every command in the order the main page lists them, then the topics.
std::span<const Command> Commands();

// The command or topic called name; null for none.
const Command* FindCommand(std::string_view name);

// The commands as a sentence: "pack, serve, ... or help".
std::string CommandNames();

// The main page: what "help" alone prints.
std::string MainManual();

}  // namespace vellumtide::publish
